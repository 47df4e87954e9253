#include "pipeline/audio_check.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "runtime/task.h"

namespace corvana::pipeline {
namespace {

constexpr auto kChunkWait = std::chrono::milliseconds(150);
constexpr float kMicThreshold = 0.005f;
constexpr float kPartnerThreshold = 0.004f;

// Why a side that was started heard nothing: its set-up error, or that no audio came at all.
std::optional<std::string> silent_side(const char* label, bool opened, uint64_t frames, const CaptureSetup& setup) {
  if (!opened || frames > 0) return std::nullopt;
  if (auto error = setup.error()) return error;
  return std::string("Không nhận được âm thanh từ thiết bị (") + label + ")";
}

}  // namespace

std::chrono::milliseconds check_duration(std::optional<uint64_t> requested_ms) {
  if (!requested_ms) return std::chrono::milliseconds(1600);
  return std::chrono::milliseconds(std::clamp<uint64_t>(*requested_ms, 400, 4000));
}

float chunk_level(std::span<const float> samples) {
  float sum = 0.0f;
  for (float v : samples) sum += v * v;
  return std::sqrt(sum / static_cast<float>(std::max<size_t>(samples.size(), 1)));
}

std::string_view audio_check_verdict(std::string_view source, float mic_peak, float partner_peak) {
  if (source == "mic") {
    return mic_peak >= kMicThreshold
               ? "Đã nhận tốt tín hiệu Microphone."
               : "Thiết bị Mic đã mở thành công (hiện đang yên lặng — hãy nói thử gần mic).";
  }
  return partner_peak >= kPartnerThreshold || mic_peak >= kMicThreshold
             ? "Đã nhận tốt tín hiệu âm thanh cuộc họp WASAPI."
             : "Kết nối WASAPI Loopback sẵn sàng (hiện chưa có tiếng phát ra từ Teams/Zoom).";
}

boost::asio::awaitable<Result<AudioCheckMeasure>> run_audio_check(std::shared_ptr<platform::AudioBackend> backend,
                                                                  CapturePlan plan,
                                                                  std::optional<std::string> mic_device_id,
                                                                  std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto mic_setup = std::make_shared<CaptureSetup>();
  auto partner_setup = std::make_shared<CaptureSetup>();
  auto chunks = start_capture_threads(
      backend, CaptureRequest{plan, std::move(mic_device_id), stop, kCheckChannelCapacity, std::nullopt, mic_setup,
                              partner_setup});
  if (!chunks) co_return chunks.error();

  AudioCheckMeasure m;
  uint64_t mic_frames = 0;
  uint64_t partner_frames = 0;
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    auto got = co_await rt::with_timeout(chunks->recv(), kChunkWait);
    if (!got) continue;  // 150 ms without a chunk
    if (!*got) {
      // Every thread has ended: nothing can come any more, but the check still takes its full time.
      const auto left = deadline - Clock::now();
      if (left > Clock::duration::zero()) co_await rt::sleep_for(left);
      break;
    }
    const AudioChunk& chunk = **got;
    const float level = chunk_level(chunk.samples);
    // A NaN level leaves the peak as it was: NaN compares false.
    if (chunk.label == "mic") {
      mic_frames += 1;
      if (level > m.mic_peak) m.mic_peak = level;
    } else {
      partner_frames += 1;
      if (level > m.partner_peak) m.partner_peak = level;
    }
  }
  stop->store(true);
  m.frames = mic_frames + partner_frames;
  m.device_failure = silent_side("mic", plan.mic, mic_frames, *mic_setup);
  if (!m.device_failure) m.device_failure = silent_side("partner", plan.partner, partner_frames, *partner_setup);
  co_return m;
}

}  // namespace corvana::pipeline
