// Overhead of one recognition through transcribe against stand-in engines that answer at once.
// The whisper path is compared with a bare POST of an equal multipart body to the same stand-in
// (the stand-in's own time plus the transport); the difference is what recognition adds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "asr/transcribe.h"
#include "asr/whisper_client.h"
#include "asr/whisper_engine.h"
#include "asr/zipformer_engine.h"
#include "asr/wav.h"
#include "runtime/http_client.h"
#include "runtime/random.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace corvana;

namespace {

// Drives one coroutine to its end on the calling thread and hands back its result. The lambda
// refers to op and out in this frame, which works because io.run() blocks here until the work is
// done.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  // An io_context that has run out of work stays stopped. Without the restart, run() would return
  // at once on the second call and out would still be empty.
  io.restart();
  io.run();
  return std::move(*out);
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: 400 runs yield index 200, the 201st smallest. v must not be empty.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The temporary stream closes at the end of the statement, so the content is on file before an
// engine is started on it.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("corvana-bench-asr-" + rt::random_hex(6));
  fs::create_directories(root / "logs");
  fs::create_directories(root / "w");
  fs::create_symlink(FAKE_WHISPER_SERVER, root / "w" / "whisper-server");
  fs::create_directories(root / "s" / "bin");
  fs::create_symlink(FAKE_SHERPA_SERVER, root / "s" / "bin" / "sherpa-onnx-offline-websocket-server");
  write(root / "assets" / "ggml-base-q5_1.bin", "reply={\"text\":\"hello\",\"language\":\"en\"}\n");
  for (const char* f : {"tokens.txt", "encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx"}) write(root / "z" / f, "x");
  write(root / "z" / "fake.conf", "reply_text=xin chào\n");

  asio::io_context io;
  asr::AsrEngines set;
  auto w = run(io, asr::start_whisper(root / "w" / "whisper-server", root / "assets" / "ggml-base-q5_1.bin", "BLAS",
                                      root / "logs" / "w.log", 2, std::make_shared<rt::PriorityGate>(), false));
  auto z = run(io, asr::start_zipformer(root / "s" / "bin" / "sherpa-onnx-offline-websocket-server", root / "z",
                                        root / "logs" / "z.log", 4));
  if (!w || !z) {
    std::printf("recognition: stand-in engines did not start\n");
    return 1;
  }
  set.whisper = *w;
  // Takes over the process started above, so the paths, log and thread count repeat those given to
  // start_zipformer.
  set.zipformer = asr::make_zipformer_engine(root / "s" / "bin" / "sherpa-onnx-offline-websocket-server", root / "z",
                                             root / "logs" / "z.log", 4, std::move(*z));
  auto engines = std::make_shared<const asr::AsrEngines>(std::move(set));

  const std::vector<float> clip(48000, 0.01f);  // 3 s
  // Read once, outside the timed calls. bare_post uses it for every run, so it holds only while
  // the same server process keeps answering.
  const uint16_t port = (*engines->whisper->process.try_lock())->current->port;
  // Encoded once for bare_post, outside its timing. transcribe is given the raw samples, so
  // whatever encoding it does counts as its overhead.
  const auto wav = asr::encode_wav(clip);
  constexpr int kRuns = 400, kWarmUp = 20;

  // Takes a factory because an awaitable can be run only once. Creating the coroutine and spawning
  // it fall inside the timing for each path alike. A failed call is reported, yet its time is
  // still returned.
  auto once = [&](auto make_op) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run(io, make_op())) std::printf("  a call failed\n");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  auto whisper_call = [&]() -> asio::awaitable<bool> {
    co_return bool(co_await asr::transcribe(clip, "en", "general", engines));
  };
  // The form is built anew for each call, since its body is moved into the request. That work is
  // timed here too, so it doesn't show up as overhead. The content type has to come from the same
  // form, as it names the boundary used in the body.
  auto bare_post = [&]() -> asio::awaitable<bool> {
    auto form = asr::whisper_inference_form(wav, "en", asr::domain_prompt("general"));
    rt::HttpRequest req;
    req.method = "POST";
    req.port = port;
    req.target = "/inference";
    req.headers.push_back({"Content-Type", form.content_type});
    req.body = std::move(form.body);
    co_return bool(co_await engines->whisper->client.send(std::move(req)));
  };
  // The language is what differs from whisper_call: "vi" takes the zipformer path, "en" the
  // whisper path.
  auto zipformer_call = [&]() -> asio::awaitable<bool> {
    co_return bool(co_await asr::transcribe(clip, "vi", "general", engines));
  };

  // Calls alternate, so a load change on the machine hits both sides of each pair alike.
  std::vector<double> full, bare, diff, zip;
  for (int i = 0; i < kRuns + kWarmUp; ++i) {
    const double a = once(whisper_call);
    const double b = once(bare_post);
    const double z = once(zipformer_call);
    if (i < kWarmUp) continue;
    full.push_back(a);
    bare.push_back(b);
    // Kept per pair, because the median of differences isn't the difference of medians. Pairs
    // (5,1), (6,5), (9,7) differ by 4, 1, 2, median 2, while the medians 6 and 5 differ by 1.
    diff.push_back(a - b);
    zip.push_back(z);
  }
  std::printf("recognition (3 s clip, %d calls each, medians):\n", kRuns);
  std::printf("  whisper path: transcribe %.3f ms, bare POST of the same form to the stand-in %.3f ms\n",
              median_ms(full), median_ms(bare));
  std::printf("  overhead of transcribe beyond the stand-in's own time: %.3f ms (median of paired differences; goal <= 2 ms)\n",
              median_ms(diff));
  std::printf("  zipformer path: transcribe %.3f ms in all, stand-in and WebSocket exchange included\n", median_ms(zip));
  engines.reset();
  std::error_code ec;
  // With the error_code overload a failed cleanup doesn't throw, so the printed figures still end
  // in exit code 0.
  fs::remove_all(root, ec);
  return 0;
}
