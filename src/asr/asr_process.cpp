#include "asr/asr_process.h"

#include <fstream>
#include <iterator>

#include "platform/ports.h"
#include "platform/socket_owner.h"
#include "runtime/console.h"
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

bool child_has_exited(const platform::ChildProcess& child) {
  auto status = child.try_wait();
  return status && status->has_value();
}

std::vector<std::filesystem::path> engine_library_dirs(const std::filesystem::path& exe_dir) {
  return {exe_dir, exe_dir.parent_path() / "lib"};
}

bool child_serves_port(const platform::ChildProcess& child, uint16_t port) {
  if (child_has_exited(child)) return false;
  auto owned = platform::owns_loopback_listener(child.id(), port, platform::OwnerScope::process_group);
  return owned && *owned;
}

boost::asio::awaitable<Result<EngineTarget>> ensure_process_alive(std::shared_ptr<rt::Mutex<ProcessRecord>> process,
                                                                  std::optional<EngineTarget> failed,
                                                                  std::string watchdog_line, RespawnProcess respawn) {
  auto guard = co_await process->lock();
  ProcessRecord& rec = *guard;
  const bool exited = !rec.current || child_has_exited(rec.current->child);
  // Only the process the failed request went to is replaced: a caller that failed on a process
  // someone else has replaced since then simply uses the new one.
  const bool force = failed && rec.current && failed->generation == rec.generation;
  if (!exited && !force) co_return EngineTarget{rec.current->url, rec.current->port, rec.generation};
  if (force && rec.current->child.kill()) (void)co_await rec.current->child.wait();

  console::err(watchdog_line);
  auto fresh = co_await respawn();
  if (!fresh) co_return fresh.error();
  rec.current.reset();  // the old job and child go first, then the new process takes the slot
  rec.current.emplace(std::move(*fresh));
  rec.generation += 1;
  co_return EngineTarget{rec.current->url, rec.current->port, rec.generation};
}

}  // namespace corvana::asr
