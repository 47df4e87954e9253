#include "asr/asr_process.h"

#include <fstream>
#include <iterator>

#include "platform/ports.h"
#include "runtime/text.h"

namespace corvana::asr {

Result<uint16_t> pick_free_port() {
  auto port = platform::free_loopback_port();
  if (!port) {
    const auto& e = port.error();
    return make_error((e.step == platform::FreePortStep::bind ? "bind port: " : "local_addr: ") + e.text);
  }
  return *port;
}

std::string read_log_tail(const std::filesystem::path& path, size_t n) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad() || !rt::is_valid_utf8(text)) return {};
  // Walk back n code points: every byte that is not a continuation byte starts one.
  size_t start = text.size();
  size_t count = 0;
  while (start > 0 && count < n) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++count;
  }
  return text.substr(start);
}

std::vector<std::filesystem::path> engine_library_dirs(const std::filesystem::path& exe_dir) {
  return {exe_dir, exe_dir.parent_path() / "lib"};
}

boost::asio::awaitable<Result<EngineTarget>> ensure_process_alive(std::shared_ptr<rt::Mutex<ProcessRecord>> process,
                                                                  std::optional<EngineTarget> failed,
                                                                  std::string watchdog_line, RespawnProcess respawn) {
  std::optional<uint64_t> failed_generation;
  if (failed) failed_generation = failed->generation;
  co_return co_await platform::ensure_process_alive<EngineTarget, AsrProcess>(
      std::move(process), failed_generation, std::move(watchdog_line), std::move(respawn),
      [](const AsrProcess& p, uint64_t generation) { return EngineTarget{p.url, p.port, generation}; });
}

}  // namespace corvana::asr
