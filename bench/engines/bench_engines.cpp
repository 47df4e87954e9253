// Recognition and translation on the real engines, at the published models' dimensions:
//  1. a 5 s clip through whisper_transcribe, beside the same /inference form sent by curl;
//  2. a 12-word sentence through translate_text, beside the same chat request sent by curl.
// The engines get the thread count the program gives them. Each figure is the median of the runs,
// after one warm-up run; curl's own figure is its time_total, so its process start is left out.
// The difference is what the program adds to the engine's own time; on a busy machine the engine's
// time varies more than that, so the processor time the program itself spends on a call (this
// process only: the engine and curl are other processes) is printed as well.
// Usage: bench_engines WHISPER_SERVER WHISPER_MODEL LLAMA_SERVER GEMMA_MODEL [RUNS]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "asr/wav.h"
#include "asr/whisper_client.h"
#include "asr/whisper_engine.h"
#include "common/timing.h"
#include "config/hardware.h"
#include "nmt/nmt_chat.h"
#include "nmt/nmt_engine.h"
#include "nmt/nmt_process.h"
#include "nmt/prompts.h"
#include "nmt/translate.h"
#include "runtime/random.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace corvana;
using Clock = std::chrono::steady_clock;

constexpr const char* kSentence = "Chúng ta cần chốt bản vẽ thi công tầng điển hình nhé";  // 12 words

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

using bench::median;
using bench::ms_since;

// Processor time of this process so far, user and system, in ms.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// curl's own time for one request, in ms (its -w time_total); the reply goes to /dev/null.
double curl_ms(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::vector<std::string> all = {"curl", "-s", "-o", "/dev/null", "-w", "%{time_total}"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return std::stod(text) * 1000.0;
}

// Times `ours` (which returns false on failure) and curl with `curl_args()`, runs + 1 times each,
// and prints both medians without the first (warm-up) run. The arguments are asked for before each
// curl run: a restart moves the engine to another port.
template <class Ours, class CurlArgs>
bool compare(const char* what, int runs, Ours ours_once, CurlArgs curl_args) {
  std::vector<double> ours, bare, ours_cpu;
  for (int i = 0; i <= runs; ++i) {
    // Turn about, so that neither side always meets the engine just after the other.
    double ms = 0, cpu = 0, c = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (i % 2 == 0)) {
        const auto t = Clock::now();
        const double cpu0 = cpu_ms();
        if (!ours_once()) return false;
        cpu = cpu_ms() - cpu0;
        ms = ms_since(t);
      } else {
        c = curl_ms(curl_args());
      }
    }
    if (i == 0) continue;
    ours.push_back(ms);
    ours_cpu.push_back(cpu);
    bare.push_back(c);
  }
  const double a = median(ours), b = median(bare), cpu = median(ours_cpu);
  std::printf("%-30s program %8.1f ms   curl %8.1f ms   difference %+7.1f ms (%+.2f %%)   program's own processor time %.2f ms (%.3f %% of curl's)\n",
              what, a, b, a - b, 100.0 * (a - b) / b, cpu, 100.0 * cpu / b);
  return true;
}

std::vector<uint8_t> five_second_clip() {
  std::vector<float> samples(5 * 16000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(2.0 * M_PI * 220.0 * i / 16000.0);
  return asr::encode_wav(samples);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_engines WHISPER_SERVER WHISPER_MODEL LLAMA_SERVER GEMMA_MODEL [RUNS]\n");
    return 2;
  }
  const int runs = argc > 5 ? std::atoi(argv[5]) : 9;
  const uint64_t threads = config::worker_thread_count(std::max(1u, std::thread::hardware_concurrency()));
  const fs::path scratch = fs::temp_directory_path() / ("corvana-bench-engines-" + rt::random_hex(4));
  fs::create_directories(scratch);
  std::printf("engine threads: whisper -t %llu, llama -t %zu; %d runs each after one warm-up\n",
              static_cast<unsigned long long>(threads), nmt::llama_thread_arg(threads), runs);

  {
    auto gate = std::make_shared<rt::PriorityGate>();
    auto engine = run(asr::start_whisper(argv[1], argv[2], "BLAS", scratch / "whisper.log", threads, gate, false));
    if (!engine) {
      std::fprintf(stderr, "whisper start: %s\n", engine.error().text.c_str());
      return 1;
    }
    const auto wav = five_second_clip();
    const fs::path wav_file = scratch / "clip.wav";
    std::ofstream(wav_file, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    const std::string prompt(asr::domain_prompt("design"));
    auto form = [&] {
      auto target = run(asr::ensure_whisper_alive(*engine, std::nullopt));
      return std::vector<std::string>{
          "-F", "file=@" + wav_file.string() + ";filename=clip.wav;type=audio/wav", "-F", "response_format=verbose_json",
          "-F", "language=auto", "-F", "temperature=0.0", "-F", "temperature_inc=0.2", "-F", "no_timestamps=true",
          "-F", "translate=false", "-F", "audio_ctx=0", "-F", "best_of=1", "-F", "beam_size=1",
          "-F", "suppress_nst=true", "-F", "prompt=" + prompt, "-F", "no_language_probabilities=true",
          "http://127.0.0.1:" + std::to_string(target->port) + "/inference"};
    };
    const bool ok = compare("recognition, 5 s clip", runs, [&] {
      auto r = run(asr::whisper_transcribe(wav, *engine, "auto", "design"));
      if (!r) std::fprintf(stderr, "whisper_transcribe: %s\n", r.error().text.c_str());
      return bool(r);
    }, form);
    if (!ok) return 1;
  }

  {
    auto engine = run(nmt::start_nmt(argv[3], argv[4], "CPU", scratch / "nmt.log", threads, 0));
    if (!engine) {
      std::fprintf(stderr, "llama start: %s\n", engine.error().text.c_str());
      return 1;
    }
    const std::string source_name(nmt::language_name("vi"));
    const std::string body = nmt::chat_request_body(
        nmt::interpreter_system_prompt(source_name, nmt::language_name("en"), nmt::build_glossary("design", "")),
        nmt::interpreter_user_prompt(source_name, kSentence), 0.0f, nmt::reply_max_tokens(kSentence));
    const fs::path body_file = scratch / "chat.json";
    std::ofstream(body_file, std::ios::binary) << body;
    const std::string body_arg = "@" + body_file.string();
    auto post = [&] {
      auto target = run(nmt::ensure_nmt_alive(*engine, std::nullopt));
      std::string authorization = "Authorization: ";
      authorization += nmt::bearer(target->api_key);
      std::string url = "http://127.0.0.1:";
      url += std::to_string(target->port);
      url += "/v1/chat/completions";
      return std::vector<std::string>{"-H", "Content-Type: application/json", "-H", std::move(authorization),
                                      "--data-binary", body_arg, std::move(url)};
    };
    const bool ok = compare("translation, 12-word sentence", runs, [&] {
      auto r = run(nmt::translate_text(*engine, kSentence, "vi", "en", "design", ""));
      if (!r) std::fprintf(stderr, "translate_text: %s\n", r.error().text.c_str());
      return bool(r);
    }, post);
    if (!ok) return 1;
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
