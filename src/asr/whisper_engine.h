// The whisper.cpp HTTP server (whisper-server) as a supervised child process on a free loopback
// port: its start with the health check, and the watchdog that replaces a dead or failing process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "asr/asr_process.h"
#include "runtime/async_mutex.h"
#include "runtime/http_client.h"
#include "runtime/result.h"
#include "runtime/priority_gate.h"

namespace corvana::asr {

// Time limits of a whisper engine. The defaults are the real ones; tests shorten them.
struct WhisperTimings {
  std::chrono::steady_clock::duration health_timeout = std::chrono::seconds(45);  // from the start
  std::chrono::steady_clock::duration health_poll = std::chrono::milliseconds(200);
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(20);  // every HTTP request
  // The health check that tells a slow engine from a dead one after a failed request.
  std::chrono::steady_clock::duration health_probe_timeout = std::chrono::seconds(5);
};

// One whisper-server engine, held by one shared pointer from start-up to the end of the program.
// Every field but `process` is fixed once the engine is made; `process` changes only under its own
// async mutex, so any number of coroutines may use one engine at once.
struct WhisperEngine {
  std::filesystem::path exe_path;    // the whisper-server program
  std::filesystem::path model_path;  // the GGML model file
  std::filesystem::path log_path;    // the server's output, emptied at every start
  std::string model_label;           // see whisper_model_label
  std::string backend;               // "CUDA" or "BLAS": decides -ng and the CUDA log check
  rt::HttpClient client;             // no proxy, timings.request_timeout per request, 16 MiB reply cap
  // One recognition at a time across every whisper engine; final clips and held clips go before
  // partial ones, which give way (see whisper_transcribe).
  std::shared_ptr<rt::PriorityGate> inference_gate;
  uint64_t threads = 0;              // -t and the BLAS/OpenMP thread variables
  bool vi_only = false;              // PhoWhisper: started with "-l vi", always asked for "vi"
  WhisperTimings timings{};
  rt::Mutex<ProcessRecord> process;  // the current server process
};

// Starts whisper-server (see spawn_whisper_server) and returns the engine around it.
// Called by start-up only. `inference_gate` is the gate shared by all whisper engines. Errors: those
// of spawn_whisper_server, unchanged.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<WhisperEngine>>> start_whisper(
    std::filesystem::path exe_path, std::filesystem::path model_path, std::string backend,
    std::filesystem::path log_path, uint64_t threads, std::shared_ptr<rt::PriorityGate> inference_gate, bool vi_only,
    WhisperTimings timings = {});

// One start: a free port, the command line
//   -m MODEL --host 127.0.0.1 --port N -t THREADS -l vi|auto -nt -sns [-ng unless backend is "CUDA"]
// in the program's folder with OPENBLAS_NUM_THREADS and OMP_NUM_THREADS set to THREADS, output to
// the emptied log file, then GET /health every health_poll until a 2xx or health_timeout. The
// server that answers must be the child itself (alive, holding the port's listener); when another
// program answers on the port the attempt is dropped and made once more on a fresh port. The CUDA
// build must also say "using cuda0 backend" (any case) in the last 8192 characters of its log.
// Errors: "bind port: {}", "local_addr: {}", "whisper exe has no parent dir", "create whisper log: {}",
// "clone log: {}", "spawn whisper-server: {}", "whisper-server ({backend}) failed healthcheck. Log: {tail}"
// (also at once when the child exits while loading), "CUDA backend was not confirmed in whisper-server log".
// A failed start leaves no process behind. Prints nothing.
[[nodiscard]] boost::asio::awaitable<Result<AsrProcess>> spawn_whisper_server(
    std::filesystem::path exe_path, std::filesystem::path model_path, std::string backend,
    std::filesystem::path log_path, uint64_t threads, rt::HttpClient client, bool vi_only,
    WhisperTimings timings);

// The engine's current process, replaced first when needed. Holds the engine's process lock through
// the check and any restart (health wait included).
// - `failed` empty: the current process while it runs; one that has exited is replaced.
// - `failed` set: a request to that process failed. If it is still the current process and its
//   /health no longer answers 2xx within timings.health_probe_timeout, it is killed, waited for and
//   replaced; one that still answers is only slow and is handed out again. If someone else already
//   replaced it, the newer process is used as in the unforced case, so callers failing together
//   cause one restart.
// A replacement prints "[watchdog] Respawning Whisper ({model_label})..." on standard error first.
// A failed restart returns the start's error text unchanged and keeps the old record, so the next
// call tries again.
[[nodiscard]] boost::asio::awaitable<Result<EngineTarget>> ensure_whisper_alive(std::shared_ptr<WhisperEngine> engine,
                                                                                std::optional<EngineTarget> failed);

// The model's short name: the file name without its last extension, every leading "ggml-"
// removed; "whisper" when there is no file name or it is not valid UTF-8.
// "ggml-large-v3-turbo-q5_0.bin" gives "large-v3-turbo-q5_0".
[[nodiscard]] std::string whisper_model_label(const std::filesystem::path& model_path);

}  // namespace corvana::asr
