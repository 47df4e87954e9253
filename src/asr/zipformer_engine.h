// The sherpa-onnx offline WebSocket server with the Vietnamese Zipformer model, as a supervised
// child process on a free loopback port: its start (hot-word mode when the model supports it, plain
// greedy decoding otherwise or as the fallback) and the watchdog that replaces it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "asr/asr_process.h"
#include "runtime/async_mutex.h"
#include "runtime/result.h"

namespace corvana::asr {

// Time limits of the Zipformer engine and its client. The defaults are the real ones; tests
// shorten them.
struct ZipformerTimings {
  std::chrono::steady_clock::duration ready_timeout = std::chrono::seconds(15);  // from the start
  std::chrono::steady_clock::duration ready_poll = std::chrono::milliseconds(120);
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(15);  // TCP and handshake
  std::chrono::steady_clock::duration send_timeout = std::chrono::seconds(15);     // the audio message
  std::chrono::steady_clock::duration reply_timeout = std::chrono::seconds(15);    // first message after it
};

inline constexpr std::string_view kZipformerModelLabel = "zipformer-vi-30M-int8";

// Hot words written to hotwords_vi.txt in the model folder for the hot-word start (177 bytes).
inline constexpr std::string_view HOTWORDS_VI =
    "CHỦ ĐẦU TƯ\nCAO ĐỘ SÀN\nCHIỀU CAO THÔNG THỦY\nNHÀ THẦU CƠ ĐIỆN\nLỖ MỞ SÀN\nNGHIỆM THU\n"
    "HỒ SƠ MỜI THẦU\nTỔNG MỨC ĐẦU TƯ\nDÒNG TIỀN THUẦN\n";

// The Zipformer engine, one per run, held by one shared pointer. Every field but `process` is fixed
// once the engine is made; `process` changes only under its own async mutex.
struct ZipformerEngine {
  std::filesystem::path exe_path;   // sherpa-onnx-offline-websocket-server in the runtime's bin folder
  std::filesystem::path model_dir;  // the folder holding encoder.int8.onnx
  std::filesystem::path log_path;   // the server's output, emptied at every start
  std::string model_label{kZipformerModelLabel};
  uint64_t threads = 4;
  ZipformerTimings timings{};
  rt::Mutex<ProcessRecord> process;  // the running server
};

// The engine around a process that start_zipformer returned (start-up builds it so).
[[nodiscard]] std::shared_ptr<ZipformerEngine> make_zipformer_engine(std::filesystem::path exe_path,
                                                                     std::filesystem::path model_dir,
                                                                     std::filesystem::path log_path, uint64_t threads,
                                                                     AsrProcess process, ZipformerTimings timings = {});

// Starts the server: in hot-word mode when bpe_vocab_supports_hotwords(model_dir), falling back to
// greedy mode (after "[asr] Zipformer hotwords startup failed; falling back to greedy_search" on
// standard error) when that start fails; in greedy mode otherwise. Errors: those of the last
// spawn_sherpa_server call, unchanged.
[[nodiscard]] boost::asio::awaitable<Result<AsrProcess>> start_zipformer(std::filesystem::path exe_path,
                                                                        std::filesystem::path model_dir,
                                                                        std::filesystem::path log_path, uint64_t threads,
                                                                        ZipformerTimings timings = {});

// One start attempt: a free port, the command line
//   --port=N --num-work-threads=T(2..4) --tokens=M/tokens.txt --encoder=M/encoder.int8.onnx
//   --decoder=M/decoder.onnx --joiner=M/joiner.int8.onnx --max-batch-size=4
//   [hot-word mode: --decoding-method=modified_beam_search --modeling-unit=bpe --bpe-vocab=M/bpe.vocab
//    --hotwords-file=M/hotwords_vi.txt --hotwords-score=1.6]
// (M: the model folder relative to the program's folder) in the program's folder, output to the
// emptied log file; in hot-word mode HOTWORDS_VI is written to model_dir/hotwords_vi.txt first
// (a failed write is ignored). Ready once a TCP connection to the port succeeds and the child holds
// the port's listener; when another program holds it, the attempt is made once more on a fresh port.
// Errors: "bind port: {}", "local_addr: {}", "sherpa exe has no parent", "create sherpa log: {}",
// "clone sherpa log: {}", "spawn sherpa-onnx-ws: {}", "sherpa-onnx exited early",
// "sherpa-onnx Zipformer-VI server failed to start" (nothing ready within ready_timeout).
// A failed attempt leaves no process behind.
[[nodiscard]] boost::asio::awaitable<Result<AsrProcess>> spawn_sherpa_server(std::filesystem::path exe_path,
                                                                            std::filesystem::path model_dir,
                                                                            std::filesystem::path log_path,
                                                                            uint64_t threads, bool hotwords,
                                                                            ZipformerTimings timings);

// True when model_dir/bpe.vocab is UTF-8 text whose non-blank lines each hold exactly one tab
// followed by a number (a 32-bit float after trimming), and there is at least one such line.
[[nodiscard]] bool bpe_vocab_supports_hotwords(const std::filesystem::path& model_dir);

// The engine's running server, replaced first when needed; same rules as ensure_whisper_alive
// (only the process a failed request used is replaced; concurrent failures cause one restart).
// A replacement prints "[watchdog] Respawning Zipformer-VI..." on standard error and runs
// start_zipformer again, hot-word test and fallback included.
[[nodiscard]] boost::asio::awaitable<Result<EngineTarget>> ensure_zipformer_alive(std::shared_ptr<ZipformerEngine> engine,
                                                                                  std::optional<EngineTarget> failed);

}  // namespace corvana::asr
