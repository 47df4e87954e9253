#include "pipeline/audio_check.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "runtime/task.h"

namespace corvana::pipeline {
namespace {

constexpr auto kChunkWait = std::chrono::milliseconds(150);
// How often the end of a set-up still under way at the deadline is looked for.
constexpr auto kSetupPoll = std::chrono::milliseconds(20);
constexpr float kMicThreshold = 0.005f;
constexpr float kPartnerThreshold = 0.004f;

// The names the page gives the two sides of a check (and the rows of a run).
constexpr std::string_view kMicName = "Mic";
constexpr std::string_view kPartnerName = "Đối tác";

// Why a started side failed the check: its stream could not open. `name` is empty for a check of one
// side, whose source already says which it is.
std::optional<std::string> failed_side(bool started, const CaptureSetup& setup, std::string_view name) {
  if (!started) return std::nullopt;
  auto error = setup.error();
  if (!error || name.empty()) return error;
  return std::string(name) + ": " + *error;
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
  // A side still setting up has neither opened nor failed: its verdict waits for the outcome.
  while ((plan.mic && !mic_setup->ended()) || (plan.partner && !partner_setup->ended())) {
    co_await rt::sleep_for(kSetupPoll);
  }
  stop->store(true);
  m.frames = mic_frames + partner_frames;
  const bool both = plan.mic && plan.partner;
  m.device_failure = failed_side(plan.mic, *mic_setup, both ? kMicName : std::string_view());
  if (!m.device_failure) {
    m.device_failure = failed_side(plan.partner, *partner_setup, both ? kPartnerName : std::string_view());
  }
  co_return m;
}

}  // namespace corvana::pipeline
