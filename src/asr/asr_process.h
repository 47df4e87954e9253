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

#include "platform/child_log.h"
#include "platform/child_process.h"
#include "platform/process_watchdog.h"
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

// What an engine's async mutex guards (see platform::ProcessRecord).
using ProcessRecord = platform::ProcessRecord<AsrProcess>;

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

using platform::child_has_exited;
using platform::child_serves_port;
using platform::read_log_tail;

// Starts a replacement server for an engine's watchdog; its error text is passed on unchanged.
using RespawnProcess = std::function<boost::asio::awaitable<Result<AsrProcess>>()>;

// Whether a running engine process still answers its health check (see platform::ensure_process_alive).
using HealthProbe = std::function<boost::asio::awaitable<bool>(const AsrProcess&)>;

// The engine's current process through the shared watchdog (platform::ensure_process_alive); `failed`
// is the target a failed request went to; with `still_answers`, a failed process that still answers
// it is kept.
[[nodiscard]] boost::asio::awaitable<Result<EngineTarget>> ensure_process_alive(
    std::shared_ptr<rt::Mutex<ProcessRecord>> process, std::optional<EngineTarget> failed, std::string watchdog_line,
    RespawnProcess respawn, HealthProbe still_answers = {});

// The folders put in front of an engine's LD_LIBRARY_PATH: its own folder and a sibling "lib".
[[nodiscard]] std::vector<std::filesystem::path> engine_library_dirs(const std::filesystem::path& exe_dir);

}  // namespace corvana::asr
