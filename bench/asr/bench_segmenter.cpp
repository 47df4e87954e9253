// One hour of 16 kHz audio in 40 ms frames through the segmenter, every segment written as a WAV
// clip, on one thread. Prints the time and the speed relative to real time.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "pipeline/segmenter.h"
#include "asr/wav.h"

int main() {
  using namespace corvana::pipeline;
  constexpr size_t kFrame = 640;
  constexpr size_t kFrames = 3600 * 16000 / kFrame;  // one hour
  // A 10 s pattern of speech-like bursts (a voiced 180 Hz tone with harmonics, varying loudness)
  // and pauses, with a little noise everywhere; repeated for the hour.
  std::vector<float> pattern(160000);
  uint32_t seed = 12345;
  for (size_t i = 0; i < pattern.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.002f;
    const double t = static_cast<double>(i) / 16000.0;
    const double in_cycle = std::fmod(t, 2.5);
    const bool speaking = in_cycle < 1.6 + 0.3 * std::sin(t);
    double v = 0;
    if (speaking) {
      const double env = 0.05 + 0.2 * std::fabs(std::sin(2 * std::numbers::pi * 3 * t));
      v = env * (std::sin(2 * std::numbers::pi * 180 * t) + 0.5 * std::sin(2 * std::numbers::pi * 360 * t) +
                 0.25 * std::sin(2 * std::numbers::pi * 720 * t));
    }
    pattern[i] = static_cast<float>(v) + noise;
  }

  SegmenterState state;
  size_t finals = 0, partials = 0, wav_bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t f = 0; f < kFrames; ++f) {
    const size_t at = (f * kFrame) % pattern.size();
    auto out = segment_audio_frame(state, std::span<const float>(pattern.data() + at, kFrame), 0.0f);
    for (const auto& seg : out.segments) {
      (seg.kind == SegmentKind::Final ? finals : partials) += 1;
      wav_bytes += corvana::asr::encode_wav(seg.samples).size();
    }
  }
  if (auto last = flush_segmenter(state)) wav_bytes += corvana::asr::encode_wav(last->samples).size(), ++finals;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("segmenter+wav: 1 h of audio in %.3f s (%.0fx real time; goal >= 1000x, under 3.6 s)\n", secs,
              3600.0 / secs);
  std::printf("  %zu finals, %zu partials, %.1f MB of WAV written\n", finals, partials, wav_bytes / 1e6);
  return 0;
}
