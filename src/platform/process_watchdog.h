// Keeping an engine's server process running: the restart rule the speech and translation engines share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/child_process.h"
#include "runtime/async_mutex.h"
#include "runtime/console.h"
#include "runtime/result.h"

namespace corvana::platform {

// Whether the child has ended. A failed question counts as still running.
[[nodiscard]] bool child_has_exited(const ChildProcess& child);

// True when the child still runs and holds every listener on 127.0.0.1:port itself, so the server
// that answers there is the one we started. Reads only the child's own descriptors and the kernel's
// TCP tables, so it is cheap enough for a runtime thread. False on any doubt.
[[nodiscard]] bool child_serves_port(const ChildProcess& child, std::uint16_t port);

// What an engine's process lock guards: the current server process (none before the first start;
// treated like a process that has exited) and the number of that process among the engine's
// successive processes (1 for the first). `Process` has a `child` (a ChildProcess); dropping it
// ends the server.
template <class Process>
struct ProcessRecord {
  std::optional<Process> current;
  std::uint64_t generation = 0;
};

// The engine's current process, replaced first when needed, handed out as `target(process,
// generation)`. Holds the process lock (`record`, which the caller keeps alive) through the check
// and any restart.
// - `failed_generation` empty: the current process while it runs; one that has exited, or none, is
//   replaced.
// - `failed_generation` set: a request to that process failed. If it is still the current process
//   it is killed, waited for and replaced, unless `still_answers` (when given) says it still answers
//   its health check: then it is only slow, and killing it would throw away its work and make every
//   later request wait for a fresh start, so it is handed out again unchanged. If someone else
//   already replaced it, the newer process is used as in the first case, so callers failing together
//   cause one restart.
// A replacement prints `watchdog_line` on standard error, then awaits `respawn()`. A failed restart
// returns its error and keeps the old record, so the next call tries again; a started one drops the
// old process first, takes the slot and raises the generation by one.
template <class Target, class Process>
boost::asio::awaitable<Result<Target>> ensure_process_alive(
    std::shared_ptr<rt::Mutex<ProcessRecord<Process>>> record, std::optional<std::uint64_t> failed_generation,
    std::string watchdog_line, std::function<boost::asio::awaitable<Result<Process>>()> respawn,
    std::function<Target(const Process&, std::uint64_t generation)> target,
    std::function<boost::asio::awaitable<bool>(const Process&)> still_answers = {}) {
  auto guard = co_await record->lock();
  ProcessRecord<Process>& rec = *guard;
  const bool exited = !rec.current || child_has_exited(rec.current->child);
  const bool force = failed_generation && rec.current && *failed_generation == rec.generation;
  if (!exited && !force) co_return target(*rec.current, rec.generation);
  if (!exited && still_answers && co_await still_answers(*rec.current)) co_return target(*rec.current, rec.generation);
  // Whatever the kill or the wait report, the replacement goes ahead.
  if (force && rec.current->child.kill()) (void)co_await rec.current->child.wait();

  console::err(watchdog_line);
  auto fresh = co_await respawn();
  if (!fresh) co_return fresh.error();
  rec.current.reset();  // the old process goes first, then the new one takes the slot
  rec.current.emplace(std::move(*fresh));
  rec.generation += 1;
  co_return target(*rec.current, rec.generation);
}

}  // namespace corvana::platform
