// Four simple voice features of a microphone clip, the raw material of speaker labelling: pitch,
// zero crossings, low-band energy and crest. No model and no training: plain arithmetic in 32-bit
// floats over 16 kHz mono samples.
//
// Results are the same on every machine and build: the code is compiled without floating-point
// contraction (no fused multiply-add), and every sum has one fixed order of additions that does not
// depend on the vector width the compiler picks.
//
// Pure functions: no state, no locks, no allocation apart from the list of frame pitches; safe to
// call from any thread.
#pragma once

#include <optional>
#include <span>

namespace corvana::diarizer {

// Each feature lies in [0, 1].
struct VoiceFeatures {
  float pitch = 0.5f;    // (median voiced-frame pitch in Hz - 75) / 245; 0.5 without voiced frames
  float zcr = 0.0f;      // zero crossings per sample x 4
  float low_band = 0.0f; // energy after a one-pole 600 Hz low-pass / clip energy
  float crest = 0.0f;    // peak / rms x 0.125

  friend bool operator==(const VoiceFeatures&, const VoiceFeatures&) = default;
};

// The features of a clip, or nullopt when it is too quiet to say anything about a voice: its energy
// (sum of squares) is at most 1e-9 or its rms is below 0.004.
[[nodiscard]] std::optional<VoiceFeatures> voice_features(std::span<const float> samples);

// The pitch feature alone. Frames of 640 samples every 320 samples (whole frames only); a frame
// whose rms is at least 0.45 x clip_rms is voiced. Its pitch is 16000 / L for the smallest lag L in
// 50..213 with the largest normalised autocorrelation, when that exceeds 0.45. The median is the
// upper middle frame pitch.
[[nodiscard]] float pitch_feature(std::span<const float> samples, float clip_rms);

}  // namespace corvana::diarizer
