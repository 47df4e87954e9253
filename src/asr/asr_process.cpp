/*
 * Fits the shared platform helpers to the speech engines, giving port failures their error text
 * and watchdog results the EngineTarget form.
 */
#include "asr/asr_process.h"

#include "platform/ports.h"

namespace corvana::asr {

Result<uint16_t> pick_free_port() {
  auto port = platform::free_loopback_port();
  if (!port) {
    const auto& e = port.error();
    return make_error((e.step == platform::FreePortStep::bind ? "bind port: " : "local_addr: ") + e.text);
  }
  return *port;
}

std::vector<std::filesystem::path> engine_library_dirs(const std::filesystem::path& exe_dir) {
  // For "/opt/engine/bin" this gives that folder and "/opt/engine/lib". A trailing slash would
  // change the second to "/opt/engine/bin/lib", because parent_path then removes only the slash.
  return {exe_dir, exe_dir.parent_path() / "lib"};
}

// The parameters are taken by value so that they live in the coroutine frame and outlast the
// caller's temporaries across suspensions.
boost::asio::awaitable<Result<EngineTarget>> ensure_process_alive(std::shared_ptr<rt::Mutex<ProcessRecord>> process,
                                                                  std::optional<EngineTarget> failed,
                                                                  std::string watchdog_line, RespawnProcess respawn,
                                                                  HealthProbe still_answers) {
  // Only the generation identifies the failed process to the watchdog. It stays empty when the
  // caller reports no failed request.
  std::optional<uint64_t> failed_generation;
  if (failed) failed_generation = failed->generation;
  auto target_of = [](const AsrProcess& p, uint64_t generation) { return EngineTarget{p.url, p.port, generation}; };
  // Named first: GCC 12 destroys a lambda made inside a co_await expression twice.
  auto alive = platform::ensure_process_alive<EngineTarget, AsrProcess>(
      std::move(process), failed_generation, std::move(watchdog_line), std::move(respawn), target_of,
      std::move(still_answers));
  co_return co_await std::move(alive);
}

}  // namespace corvana::asr
