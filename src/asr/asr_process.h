// One running speech-engine server process, and the helpers both engines use to start one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/child_process.h"
#include "runtime/async_mutex.h"
#include "runtime/result.h"

namespace corvana::asr {

// One running engine server. Kept inside its engine's async mutex and replaced only there.
// Dropping it kills the server's whole process group.
struct AsrProcess {
  std::optional<platform::KillOnCloseJob> job;  // second owner of the process group; absent when not made
  platform::ChildProcess child;
  std::string url;          // "http://127.0.0.1:{port}" for whisper-server, "ws://127.0.0.1:{port}" for sherpa-onnx
  uint16_t port = 0;
};

// What an engine's async mutex guards: the current server process (none before the first start
// when an engine is built without one; treated like a process that has exited) and the number of
// that process among the engine's successive processes (1 for the first).
struct ProcessRecord {
  std::optional<AsrProcess> current;
  uint64_t generation = 0;
};

// The engine process a request goes to, as the engine's liveness check hands it out. A caller whose
// request failed passes it back, so that only that process is replaced (see ensure_process_alive).
struct EngineTarget {
  std::string url;
  uint16_t port = 0;
  uint64_t generation = 0;
};

// A free loopback port (the system's pick for 127.0.0.1:0). Not reserved: the engine binds it later.
// Errors: "bind port: {}", "local_addr: {}".
[[nodiscard]] Result<uint16_t> pick_free_port();

// The last n characters (code points) of a UTF-8 file; empty when it is missing, unreadable or not
// valid UTF-8. Never fails.
[[nodiscard]] std::string read_log_tail(const std::filesystem::path& path, size_t n);

// True when the child still runs and it (or a process of its group) holds every listener on
// 127.0.0.1:port, so the server that answers there is the one we started. False on any doubt.
[[nodiscard]] bool child_serves_port(const platform::ChildProcess& child, uint16_t port);

// Whether a process record's child has ended. A failed question counts as still running.
[[nodiscard]] bool child_has_exited(const platform::ChildProcess& child);

// Starts a replacement server for an engine's watchdog; its error text is passed on unchanged.
using RespawnProcess = std::function<boost::asio::awaitable<Result<AsrProcess>>()>;

// The watchdog both engines share: the engine's current process, replaced first when needed.
// Holds the engine's process lock (`process`, which the caller keeps alive) through the check and
// any restart.
// - `failed` empty: the current process while it runs; one that has exited, or none, is replaced.
// - `failed` set: a request to that process failed. If it is still the current process it is
//   killed, waited for and replaced; if someone else already replaced it, the newer process is used
//   as in the unforced case, so callers failing together cause one restart.
// A replacement prints `watchdog_line` on standard error, then awaits `respawn()`. A failed restart
// returns its error and keeps the old record, so the next call tries again; a started one drops the
// old process first (job, then child), takes the slot and raises the generation by one.
[[nodiscard]] boost::asio::awaitable<Result<EngineTarget>> ensure_process_alive(
    std::shared_ptr<rt::Mutex<ProcessRecord>> process, std::optional<EngineTarget> failed, std::string watchdog_line,
    RespawnProcess respawn);

// The folders put in front of an engine's LD_LIBRARY_PATH: its own folder and a sibling "lib".
[[nodiscard]] std::vector<std::filesystem::path> engine_library_dirs(const std::filesystem::path& exe_dir);

}  // namespace corvana::asr
