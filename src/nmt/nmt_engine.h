// The offline translation engine: a llama.cpp server run as a supervised child process on a
// loopback port, started by the provisioning step and shared by every translation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/result.h"

namespace corvana::nmt {

namespace detail {
struct NmtSupervisor;  // the HTTP client and the process record behind its async mutex
}

// Time limits of the engine. The defaults are the real ones; tests shorten them.
struct NmtTimings {
  std::chrono::steady_clock::duration health_timeout = std::chrono::seconds(35);   // from the start
  std::chrono::steady_clock::duration health_poll = std::chrono::milliseconds(200);
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(20);  // every HTTP request
  // The health check that tells a slow engine from a dead one after a failed request.
  std::chrono::steady_clock::duration health_probe_timeout = std::chrono::seconds(5);
};

// The engine handle. Made by start_nmt and held in one shared pointer; the fields are never
// changed after it is made, only the process record inside (under its own async mutex), so any
// number of coroutines may use one engine at once.
//
// A default-constructed engine (tests of the routes set only model_name and backend) has no
// process; a translation through it fails with the start failure of its empty program path.
struct NmtEngine {
  std::string model_name = "gemma-3-1b-it-Q4_K_M";  // reported with every translation
  std::string backend;                              // label: "Vulkan-GPU" or "CPU"
  std::filesystem::path exe_path;                   // llama-server inside its runtime folder
  std::filesystem::path model_path;                 // the GGUF model file
  std::filesystem::path log_path;                   // engine output, fresh at every start
  std::size_t threads = 0;                          // clamped to 2..6 on the command line
  std::uint32_t ngl = 0;                            // model layers on the GPU: 99 Vulkan, 0 CPU
  NmtTimings timings{};

  NmtEngine();
  ~NmtEngine();
  NmtEngine(const NmtEngine&) = delete;
  NmtEngine& operator=(const NmtEngine&) = delete;

  std::unique_ptr<detail::NmtSupervisor> supervisor;  // never null
};

// Starts the engine: a free loopback port, the llama-server command line in the program's own
// folder, its /health answering 2xx within timings.health_timeout, and after the health check one
// warm-up translation whose outcome is ignored. Error texts (returned, never printed):
//   "nmt http client: {}", "bind nmt port: {}", "nmt addr: {}", "llama-server has no parent dir",
//   "nmt log: {}", "nmt log clone: {}", "spawn llama-server: {}",
//   "llama-server ({ngl} ngl) failed healthcheck" (no 2xx within the time limit),
//   "llama-server ({ngl} ngl) failed healthcheck. Log: {the last 400 characters of its log}" (the
//   process ended before its /health answered: reported at once, not at the deadline).
// Also fails with the first health text when another program holds the port's listener once
// /health answers (the start is then retried once on a fresh port before giving up).
// `label` is "Vulkan-GPU" or "CPU"; `threads` the engine thread count; `ngl` 99 or 0.
// The engine process gets SIGKILL when the thread that started it ends: run this (and every call
// that may restart the engine: ensure_nmt_alive, nmt_chat, translate_text) only on long-lived
// threads, such as the io_context's.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<NmtEngine>>> start_nmt(
    std::filesystem::path exe_path, std::filesystem::path model_path, std::string label,
    std::filesystem::path log_path, std::size_t threads, std::uint32_t ngl, NmtTimings timings = {});

// The engine process a request goes to: its port, the number that names that process among the
// engine's successive processes (1 for the first), and its API key.
struct NmtTarget {
  std::uint16_t port = 0;
  std::uint64_t generation = 0;
  std::string api_key;  // the process's key, sent as "Authorization: Bearer {key}" with every request
};

// The engine's current process, restarted first when needed. Holds the engine's process lock
// through the check and any restart (health wait included) and releases it before returning.
// - `failed` empty: the current process is returned while it runs; one that has exited is
//   replaced (with the "[watchdog] Respawning Offline NMT ({label})..." line on standard error).
// - `failed` set: the request to that process failed. If it is still the current one and its
//   /health no longer answers 2xx within timings.health_probe_timeout, it is killed and replaced; one
//   that still answers is only slow (a reload would cost every later row the model's load time) and
//   is handed out again. If another caller has already replaced it, the newer process is used as in
//   the unforced case, so callers failing together cause one restart.
// A failed restart returns the start's error text unchanged and leaves the dead record in place,
// so the next call tries again.
[[nodiscard]] boost::asio::awaitable<Result<NmtTarget>> ensure_nmt_alive(std::shared_ptr<NmtEngine> engine,
                                                                         std::optional<NmtTarget> failed);

}  // namespace corvana::nmt
