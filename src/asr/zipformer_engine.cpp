/*
 * Starts the speech server as a child process on a loopback port and hands it back only once that
 * child itself is listening there. start_zipformer chooses the decoding mode from the vocabulary
 * file and calls spawn_sherpa_server, which builds the command line, spawns the child and polls it
 * through wait_listening. The resulting process is stored in a ZipformerEngine as generation 1.
 * Later, ensure_zipformer_alive passes the engine's locked process record to ensure_process_alive
 * together with a callback to start_zipformer, so a restart makes the same mode choice again.
 */
#include "asr/zipformer_engine.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "knowledge/unicode.h"
#include "platform/child_path.h"
#include "platform/whole_file.h"
#include "runtime/console.h"
#include "runtime/task.h"
#include "runtime/text.h"

namespace corvana::asr {
namespace {

namespace asio = boost::asio;

constexpr int kStartAttempts = 2;  // a second port when another program holds the first

using rt::sleep_for;

// A model file named on the command line: the model folder's argument form, the system's own
// separator (a backslash on Windows, like those of the folder's form there), then the file name.
std::string model_file_arg(const std::string& model_arg, std::string_view file) {
  if (model_arg.empty()) return std::string(file);  // the model folder is the program's own folder
  // preferred_separator is a wide character on Windows, hence the cast before it joins a narrow
  // string.
  constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  std::string out = model_arg;
  // A forward slash counts as a separator as well: "models/" gives "models/tokens.txt", while
  // "models" gets the system's separator added first.
  if (out.back() != kSeparator && out.back() != '/') out += kSeparator;
  out += file;
  return out;
}

std::vector<std::string> sherpa_args(const std::string& model_arg, uint16_t port, uint64_t threads, bool hotwords) {
  // One thread becomes 2, 3 stays 3, and 16 becomes 4.
  const uint64_t work_threads = std::clamp<uint64_t>(threads, 2, 4);
  std::vector<std::string> args = {
      "--port=" + std::to_string(port),
      "--num-work-threads=" + std::to_string(work_threads),
      "--tokens=" + model_file_arg(model_arg, "tokens.txt"),
      "--encoder=" + model_file_arg(model_arg, "encoder.int8.onnx"),
      "--decoder=" + model_file_arg(model_arg, "decoder.onnx"),
      "--joiner=" + model_file_arg(model_arg, "joiner.int8.onnx"),
      "--max-batch-size=4",
  };
  // These options belong together: sherpa-onnx applies hot words only under modified_beam_search,
  // and it needs the BPE vocabulary to split them into the model's tokens. Without them the server
  // keeps its default decoding.
  if (hotwords) {
    args.push_back("--decoding-method=modified_beam_search");
    args.push_back("--modeling-unit=bpe");
    args.push_back("--bpe-vocab=" + model_file_arg(model_arg, "bpe.vocab"));
    args.push_back("--hotwords-file=" + model_file_arg(model_arg, "hotwords_vi.txt"));
    args.push_back("--hotwords-score=1.6");
  }
  return args;
}

// The grammar of a decimal float as the vocabulary's scores are written: an optional sign, then
// "inf", "infinity" or "nan" in any case, or digits with an optional fraction and exponent.
bool parses_as_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // The whole remainder is compared, so "-inf" passes and "info" does not. The cast to unsigned
  // char is needed because tolower is undefined for negative values other than EOF.
  std::string rest;
  for (size_t k = i; k < s.size(); ++k) rest += static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
  if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
  // The bounds test comes first, so the scans below may ask about the position just past the end.
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  // Digits are counted on each side of the point but tested as a sum: "5." and ".5" pass, while
  // "." and an empty string fail.
  size_t int_digits = 0, frac_digits = 0;
  while (digit(i)) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  // An exponent mark must be followed by at least one digit: "1e-3" passes, "1e" and "1e+" fail.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (digit(i)) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters reject the text: for "1.5x" the scan stops at 3 of 4.
  return i == s.size();
}

// not_ours means that something accepted the connection, but the child is still running and does
// not hold the port.
enum class Readiness { ready, exited, timed_out, not_ours };

// Probes the port by connecting to it, once per round. Time and child exit are checked before each
// probe, so with the default 15 s and 120 ms there are at most 125 probes.
asio::awaitable<Readiness> wait_listening(const platform::ChildProcess& child, uint16_t port,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::chrono::steady_clock::duration poll) {
  auto ex = co_await asio::this_coro::executor;
  const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return Readiness::timed_out;
    if (child_has_exited(child)) co_return Readiness::exited;
    asio::ip::tcp::socket sock(ex);
    // The error comes back as a value instead of an exception, because a refused connection is the
    // normal case while the server is still loading.
    auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      boost::system::error_code ignored;
      sock.close(ignored);
      // The listener must be the child's, not another program's that took the port first.
      if (child_serves_port(child, port)) co_return Readiness::ready;
      // The child may have ended since the check at the top of the round. The difference matters
      // to the caller: exited ends the start, not_ours earns another port.
      co_return child_has_exited(child) ? Readiness::exited : Readiness::not_ours;
    }
    co_await sleep_for(poll);
  }
}

}  // namespace

// A missing or unreadable file gives false just like a malformed one, so the caller simply starts
// without hot words.
bool bpe_vocab_supports_hotwords(const std::filesystem::path& model_dir) {
  const std::optional<std::string> read = platform::read_whole_file(model_dir / "bpe.vocab");
  if (!read || !rt::is_valid_utf8(*read)) return false;
  const std::string& text = *read;
  size_t counted = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line;
    // The last line may lack a line end; moving pos to the end of the text stops the loop.
    if (nl == std::string::npos) {
      line = std::string_view(text).substr(pos);
      pos = text.size();
    } else {
      line = std::string_view(text).substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CR LF line end
      pos = nl + 1;
    }
    if (knowledge::trim_white_space(line).empty()) continue;
    const size_t tab = line.find('\t');
    // A line such as "ab<TAB>-3.2" counts; one with no tab or with two rejects the whole file.
    if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos) return false;
    if (!parses_as_float(knowledge::trim_white_space(line.substr(tab + 1)))) return false;
    ++counted;
  }
  return counted > 0;
}

asio::awaitable<Result<AsrProcess>> spawn_sherpa_server(std::filesystem::path exe_path, std::filesystem::path model_dir,
                                                        std::filesystem::path log_path, uint64_t threads, bool hotwords,
                                                        ZipformerTimings timings) {
  // The loop has no bound of its own: only the not_ours case below continues it, every other
  // outcome returns.
  for (int attempt = 0;; ++attempt) {
    // The port is chosen before the child binds it, so another program can take it in between;
    // wait_listening detects that.
    auto port = pick_free_port();
    if (!port) co_return port.error();
    const std::filesystem::path exe_dir = exe_path.parent_path();
    if (exe_dir.empty()) co_return make_error("sherpa exe has no parent");
    // Relative to the program's folder, which is also the child's working directory below; the two
    // must change together.
    const std::string model_arg = platform::child_path_arg(exe_dir, model_dir);

    platform::SpawnOptions opts;
    opts.program = exe_path;
    opts.args = sherpa_args(model_arg, *port, threads, hotwords);
    opts.working_dir = exe_dir;
    opts.log_path = log_path;
    opts.library_dirs = engine_library_dirs(exe_dir);
    if (hotwords) {
      // A failed write is ignored: the server then reports it, and greedy search follows.
      platform::write_whole_file(model_dir / "hotwords_vi.txt", HOTWORDS_VI);
    }
    auto child = co_await platform::spawn_child(std::move(opts));
    if (!child) {
      const auto& e = child.error();
      switch (e.step) {
        case platform::SpawnStep::create_log: co_return make_error("create sherpa log: " + e.text);
        case platform::SpawnStep::clone_log: co_return make_error("clone sherpa log: " + e.text);
        case platform::SpawnStep::start: co_return make_error("spawn sherpa-onnx-ws: " + e.text);
      }
    }
    // Braced initialisers are evaluated left to right, so the job is attached while child still
    // owns the process, before the move empties it.
    AsrProcess proc{platform::attach_kill_on_close_job(*child), std::move(*child),
                    "ws://127.0.0.1:" + std::to_string(*port), *port};
    // Set anew for each attempt, so a second port gets the full ready_timeout.
    const auto deadline = std::chrono::steady_clock::now() + timings.ready_timeout;
    switch (co_await wait_listening(proc.child, *port, deadline, timings.ready_poll)) {
      case Readiness::ready:
        co_return proc;
      case Readiness::exited:
        co_return make_error("sherpa-onnx exited early");
      case Readiness::not_ours:
        // Here continue applies to the for loop. Attempt 0 goes round again (1 < 2); attempt 1
        // falls through and fails like a time-out.
        if (attempt + 1 < kStartAttempts) continue;  // drops (kills) this child; a fresh port next
        [[fallthrough]];
      case Readiness::timed_out:
        // Waiting after a successful kill lets the process end before the error is returned.
        if (proc.child.kill()) (void)co_await proc.child.wait();
        co_return make_error("sherpa-onnx Zipformer-VI server failed to start");
    }
  }
}

asio::awaitable<Result<AsrProcess>> start_zipformer(std::filesystem::path exe_path, std::filesystem::path model_dir,
                                                    std::filesystem::path log_path, uint64_t threads,
                                                    ZipformerTimings timings) {
  if (!bpe_vocab_supports_hotwords(model_dir)) {
    co_return co_await spawn_sherpa_server(exe_path, model_dir, log_path, threads, false, timings);
  }
  // Any error of the hot-word start leads to the fallback, not just those about hot words; its
  // text is dropped and the caller sees the result of the second start.
  auto hot = co_await spawn_sherpa_server(exe_path, model_dir, log_path, threads, true, timings);
  if (hot) co_return hot;
  console::err("[asr] Zipformer hotwords startup failed; falling back to greedy_search");
  co_return co_await spawn_sherpa_server(exe_path, model_dir, log_path, threads, false, timings);
}

std::shared_ptr<ZipformerEngine> make_zipformer_engine(std::filesystem::path exe_path, std::filesystem::path model_dir,
                                                       std::filesystem::path log_path, uint64_t threads,
                                                       AsrProcess process, ZipformerTimings timings) {
  auto engine = std::make_shared<ZipformerEngine>();
  engine->exe_path = std::move(exe_path);
  engine->model_dir = std::move(model_dir);
  engine->log_path = std::move(log_path);
  engine->threads = threads;
  engine->timings = timings;
  // The lock result is used unchecked, which holds only while the engine is still local to this
  // function.
  auto guard = engine->process.try_lock();  // nobody else can see the engine yet
  (*guard)->current.emplace(std::move(process));
  (*guard)->generation = 1;
  return engine;
}

// With nullopt the caller has no failed process to report, as before its first request; after a
// failed attempt it passes the target it used.
asio::awaitable<Result<EngineTarget>> ensure_zipformer_alive(std::shared_ptr<ZipformerEngine> engine,
                                                             std::optional<EngineTarget> failed) {
  // The lock is handed out as a pointer that shares the engine's ownership.
  std::shared_ptr<rt::Mutex<ProcessRecord>> process(engine, &engine->process);
  std::string line = "[watchdog] Respawning Zipformer-VI...";
  // The lambda holds a shared pointer, keeping the engine alive for a restart. start_zipformer
  // takes its paths by value, so its coroutine works on copies.
  RespawnProcess respawn = [engine] {
    return start_zipformer(engine->exe_path, engine->model_dir, engine->log_path, engine->threads, engine->timings);
  };
  co_return co_await ensure_process_alive(std::move(process), std::move(failed), std::move(line), std::move(respawn));
}

}  // namespace corvana::asr
