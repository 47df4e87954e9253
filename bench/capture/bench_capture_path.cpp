// The capture path of two sources at 48 kHz stereo: two capture threads (down-mix, 40 ms chunks,
// conversion to 16 kHz, blocking send) fed by a backend that hands out 10 ms packets as fast as they
// are asked for, and one consumer thread running the segmenter per label on every chunk. Prints the
// processor time per second of audio, i.e. the share of one core that live capture costs.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "pipeline/audio_wasapi.h"
#include "pipeline/segmenter.h"
#include "platform/audio_capture.h"

namespace {

using namespace corvana;
constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kPacketFrames = 480;  // 10 ms
constexpr double kSeconds = 600;         // per source

// Ten seconds of speech-like bursts and pauses, interleaved stereo at 48 kHz.
std::vector<float> make_pattern(double phase) {
  // 960,000 floats, exactly 1000 packets of 960. Ten seconds also hold whole cycles of the bursts
  // (four of 2.5 s) and of the tones, so the pattern repeats without a jump.
  std::vector<float> out(static_cast<size_t>(kRate) * 10 * kChannels);
  for (size_t f = 0; f < out.size() / kChannels; ++f) {
    // The phase shifts one source's bursts against the other's. At 1.3 the pattern starts inside a
    // burst, falls quiet after 0.3 s and speaks again at 1.2 s.
    const double t = static_cast<double>(f) / kRate + phase;
    const bool speaking = std::fmod(t, 2.5) < 1.6;
    const double env = speaking ? 0.05 + 0.2 * std::fabs(std::sin(2 * std::numbers::pi * 3 * t)) : 0.001;
    const double v = env * (std::sin(2 * std::numbers::pi * 180 * t) + 0.5 * std::sin(2 * std::numbers::pi * 360 * t));
    out[f * 2] = static_cast<float>(v);
    out[f * 2 + 1] = static_cast<float>(v * 0.8);
  }
  return out;
}

// Replays a pattern it doesn't own, which must outlive the stream. Each stream has its own
// position, so several can read one pattern.
class PatternStream final : public platform::CaptureStream {
 public:
  explicit PatternStream(const std::vector<float>* pattern) : pattern_(pattern) {}
  Result<platform::AudioFormat> mix_format() override { return platform::AudioFormat{kRate, kChannels}; }
  std::optional<int64_t> device_period() override { return 100'000; }
  Status initialize(const platform::AudioFormat&, int64_t) override { return {}; }
  Status arm_data_event() override { return {}; }
  Status open_reader() override { return {}; }
  Status start() override { return {}; }
  // Returns at once, so no clock paces the capture thread; only a blocking send on a full channel
  // holds it back.
  void wait(std::chrono::milliseconds) override {}
  Result<uint32_t> next_packet_frames() override { return kPacketFrames; }
  // `into` must have room for 960 floats, as the copy doesn't check its size. The last packet
  // starts at 959,040 and fits exactly; the call after it finds 960,000 + 960 past the end and
  // goes back to 0.
  Result<platform::PacketRead> read_packet(std::span<float> into) override {
    const size_t n = kPacketFrames * kChannels;
    if (at_ + n > pattern_->size()) at_ = 0;
    std::memcpy(into.data(), pattern_->data() + at_, n * sizeof(float));
    at_ += n;
    return platform::PacketRead{kPacketFrames, false};
  }
  void stop() override {}

 private:
  const std::vector<float>* pattern_;
  size_t at_ = 0;
};

// Both patterns are made in the constructor and only read afterwards, so the two capture threads
// share them without a lock. Sessions and streams hold plain pointers into this object, so it must
// outlive them.
class PatternBackend final : public platform::AudioBackend {
 public:
  PatternBackend() : mic_(make_pattern(0.0)), partner_(make_pattern(1.3)) {}
  Result<std::unique_ptr<platform::AudioSession>> open_session() override {
    return std::unique_ptr<platform::AudioSession>(std::make_unique<Session>(this));
  }

 private:
  struct Session final : platform::AudioSession {
    explicit Session(PatternBackend* b) : backend(b) {}
    Result<std::vector<std::optional<platform::AudioEndpoint>>> endpoints(platform::AudioFlow) override {
      return std::vector<std::optional<platform::AudioEndpoint>>{};
    }
    Result<std::string> default_endpoint(platform::AudioFlow flow) override {
      return Result<std::string>(boost::system::in_place_value, flow == platform::AudioFlow::capture ? "mic" : "spk");
    }
    // The endpoint id is ignored and the flow alone picks the pattern: capture gets the
    // microphone's, any other flow the partner's.
    Result<std::unique_ptr<platform::CaptureStream>> activate(const std::string&, platform::AudioFlow flow) override {
      return std::unique_ptr<platform::CaptureStream>(std::make_unique<PatternStream>(
          flow == platform::AudioFlow::capture ? &backend->mic_ : &backend->partner_));
    }
    PatternBackend* backend;
  };
  std::vector<float> mic_, partner_;
};

// Covers the whole process, user and system time, including threads that have already ended.
// Microseconds are summed before scaling: 1.7 s user and 0.6 s system give 1 + 1.3 = 2.3.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  using namespace corvana::pipeline;
  // Built before cpu0 is read, so computing the patterns isn't charged to the capture path.
  auto backend = std::make_shared<PatternBackend>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = rt::make_channel<AudioChunk>(kCaptureChannelCapacity);
  // 40 ms chunks make 25 per second: 600 * 25 * 2 = 30,000. This is a total over both labels, not
  // a quota for each.
  const size_t want_chunks = static_cast<size_t>(kSeconds * 25) * 2;

  const double cpu0 = cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  // Each thread gets its own copy of the sender. The one left here is dropped below, so the
  // channel can close once both threads have ended.
  std::thread mic(run_wasapi_capture, CaptureParams{std::nullopt, "mic", stop, tx, std::nullopt, false, backend, nullptr});
  std::thread partner(run_wasapi_capture,
                      CaptureParams{std::nullopt, "partner", stop, tx, std::nullopt, true, backend, nullptr});
  { auto drop = std::move(tx); }

  // The consumer's share: a segmenter per label on every chunk.
  size_t chunks = 0, segments = 0;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Chunks of both sources arrive mixed in one channel. A state per label, created at its
        // first chunk, keeps one source's audio out of the other's segments.
        std::unordered_map<std::string, SegmenterState> segmenters;
        while (chunks < want_chunks) {
          auto chunk = co_await rx.recv();
          if (!chunk) break;
          ++chunks;
          segments += segment_audio_frame(segmenters[chunk->label], chunk->samples, 0.0f).segments.size();
        }
      },
      boost::asio::use_future);
  io.run();
  done.get();
  { auto drop = std::move(rx); }  // the threads end at their next send
  // The stop flag is never set, so the threads end only because the receiver is gone; joining
  // before dropping it could wait forever on a full channel. Joining before the clocks are read
  // counts all of their work.
  mic.join();
  partner.join();
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

  std::printf("capture path, 2 sources x %.0f s of 48 kHz stereo: %.3f s of processor time (%.2f s wall)\n", kSeconds,
              cpu, wall);
  // Divided by 600 s rather than 1200, since live sources run side by side: 3 s of processor time
  // would be 0.5 % of a core.
  std::printf("  %.3f %% of one core in real time (goal under 1 %%); %zu chunks, %zu segments\n",
              100.0 * cpu / kSeconds, chunks, segments);
  return 0;
}
