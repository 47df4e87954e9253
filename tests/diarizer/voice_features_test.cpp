#include "diarizer/voice_features.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace corvana::diarizer {
namespace {

constexpr size_t k1s = 16'000;

// A tone whose amplitude rises from 0.1 to 0.5 over every burst of `burst` samples: a voice-like
// sound whose period is its strongest self-similarity (a steady tone would match itself equally
// well at every multiple of its period).
std::vector<float> rising_tone(size_t n, double hz, size_t burst = k1s) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double ramp = 0.1 + 0.4 * static_cast<double>(i % burst) / static_cast<double>(burst);
    out[i] = static_cast<float>(ramp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
  }
  return out;
}

// Deterministic white noise in [-a, a].
std::vector<float> noise(size_t n, float a) {
  std::vector<float> out(n);
  uint32_t s = 12345;
  for (auto& v : out) {
    s = s * 1664525u + 1013904223u;
    v = a * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}

std::vector<float> repeat(std::vector<float> pattern, size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = pattern[i % pattern.size()];
  return out;
}

float rms(const std::vector<float>& x) {
  float e = 0.0f;
  for (float v : x) e += v * v;
  return std::sqrt(e / static_cast<float>(x.size()));
}

TEST(VoiceFeatures, QuietClipsHaveNoFeatures) {
  std::vector<float> one_click(k1s, 0.0f);
  one_click[100] = 3e-5f;  // energy 9e-10: not above 1e-9
  const std::vector<std::vector<float>> quiet = {
      std::vector<float>(k1s, 0.0f),   // digital silence
      std::vector<float>(k1s, 0.0039f),  // rms below 0.004
      one_click,
      {},
  };
  for (size_t i = 0; i < quiet.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(voice_features(quiet[i]).has_value());
  }
  EXPECT_TRUE(voice_features(std::vector<float>(k1s, 0.0041f)).has_value());
}

TEST(VoiceFeatures, ZeroCrossingsCountSignChangesWithZeroAsNonNegative) {
  struct Case {
    const char* what;
    std::vector<float> pattern;
    float zcr;
  };
  std::vector<float> square32(32, 0.5f);
  for (size_t i = 16; i < 32; ++i) square32[i] = -0.5f;
  const Case cases[] = {
      {"zero is non-negative", {0.5f, 0.0f}, 0.0f},
      {"zero against negative", {0.0f, -0.5f}, 1.0f},          // 15999 crossings x 4 / 16000, clamped
      {"square wave of 32 samples", square32, 999.0f / 16000.0f * 4.0f},  // a crossing every 16 samples
      {"constant", {0.3f}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = voice_features(repeat(c.pattern, k1s));
    ASSERT_TRUE(f.has_value());
    EXPECT_FLOAT_EQ(f->zcr, c.zcr);
  }
}

TEST(VoiceFeatures, CrestIsPeakOverRmsScaledByAnEighth) {
  auto square = voice_features(repeat({0.5f, -0.5f}, k1s));
  ASSERT_TRUE(square.has_value());
  EXPECT_FLOAT_EQ(square->crest, 0.125f);
  auto spike = std::vector<float>(k1s, 0.01f);
  spike[5] = 1.0f;  // peak far above the rms: clamped to 1
  EXPECT_FLOAT_EQ(voice_features(spike)->crest, 1.0f);
}

TEST(VoiceFeatures, LowBandIsTheShareOfEnergyBelowAbout600Hz) {
  auto low = voice_features(rising_tone(k1s, 100.0));
  auto high = voice_features(rising_tone(k1s, 4000.0));
  auto steady = voice_features(std::vector<float>(k1s, 0.3f));
  ASSERT_TRUE(low && high && steady);
  EXPECT_GT(low->low_band, 0.9f);
  EXPECT_LT(high->low_band, 0.05f);
  EXPECT_GT(steady->low_band, 0.99f);
  EXPECT_LE(steady->low_band, 1.0f);
}

TEST(PitchFeature, MapsTheVoicedFramePitchOntoZeroToOne) {
  struct Case {
    double hz;
    float pitch;
  };
  const Case cases[] = {
      {200.0, 125.0f / 245.0f},  // lag 80
      {100.0, 25.0f / 245.0f},   // lag 160
      {320.0, 1.0f},             // lag 50, the shortest
      {160.0, 85.0f / 245.0f},   // lag 100
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    auto clip = rising_tone(k1s, c.hz);
    EXPECT_FLOAT_EQ(pitch_feature(clip, rms(clip)), c.pitch);
    EXPECT_FLOAT_EQ(voice_features(clip)->pitch, c.pitch);
  }
}

TEST(PitchFeature, MedianIsTheUpperMiddleFramePitch) {
  // Four bursts of 640 samples, 100, 125, 160 and 200 Hz, each alone in its own stretch: every
  // burst gives the same number of frame pitches, so the upper middle one is 160 Hz.
  std::vector<float> clip(4 * 3200, 0.0f);
  const double hz[] = {200.0, 100.0, 160.0, 125.0};
  for (size_t b = 0; b < 4; ++b) {
    auto burst = rising_tone(640, hz[b], 640);
    std::copy(burst.begin(), burst.end(), clip.begin() + static_cast<std::ptrdiff_t>(b * 3200 + 1280));
  }
  EXPECT_FLOAT_EQ(pitch_feature(clip, rms(clip)), 85.0f / 245.0f);
}

TEST(PitchFeature, NoVoicedFrameGivesTheMiddle) {
  auto hiss = noise(k1s, 0.2f);  // nothing correlates above 0.45
  EXPECT_FLOAT_EQ(pitch_feature(hiss, rms(hiss)), 0.5f);
  auto short_clip = rising_tone(639, 200.0);  // not one whole frame
  EXPECT_FLOAT_EQ(pitch_feature(short_clip, rms(short_clip)), 0.5f);
  // Frames quieter than 0.45 of the clip's rms are not even tried.
  auto tone = rising_tone(k1s, 200.0);
  EXPECT_FLOAT_EQ(pitch_feature(tone, rms(tone) * 10.0f), 0.5f);
}

// The pitch feature computed the plain way: every frame's autocorrelation for every lag summed
// from scratch in double precision, none of the sharing between overlapping frames and lags.
float plain_pitch_feature(const std::vector<float>& x, float clip_rms) {
  std::vector<float> pitches;
  for (size_t start = 0; start + 640 <= x.size(); start += 320) {
    const float* f = x.data() + start;
    double energy = 0.0;
    for (size_t i = 0; i < 640; ++i) energy += static_cast<double>(f[i]) * f[i];
    if (!(std::sqrt(energy / 640.0) >= 0.45 * clip_rms)) continue;
    double best_r = 0.0;
    size_t best_lag = 0;
    for (size_t lag = 50; lag <= 213; ++lag) {
      double c = 0.0, e1 = 0.0, e0 = 0.0;
      for (size_t i = lag; i < 640; ++i) {
        c += static_cast<double>(f[i]) * f[i - lag];
        e1 += static_cast<double>(f[i]) * f[i];
        e0 += static_cast<double>(f[i - lag]) * f[i - lag];
      }
      const double norm = std::sqrt(e1 * e0);
      if (norm > 1e-6 && c / norm > best_r) {
        best_r = c / norm;
        best_lag = lag;
      }
    }
    if (best_lag != 0 && best_r > 0.45) pitches.push_back(16000.0f / static_cast<float>(best_lag));
  }
  if (pitches.empty()) return 0.5f;
  std::sort(pitches.begin(), pitches.end());
  return std::clamp((pitches[pitches.size() / 2] - 75.0f) / 245.0f, 0.0f, 1.0f);
}

TEST(PitchFeature, AgreesWithThePlainComputationOnEveryLengthOfAClip) {
  // Voiced stretches of whole-sample periods (lags 64, 200, 80, 123, 160, 100, 53), with a second
  // harmonic and rising loudness, between pauses and a little hiss: frames are skipped, taken up
  // again and straddle two stretches, so every path of the shared sums is used. Every prefix of
  // the clip (a different set of frames, a different median) must give the plain answer.
  const size_t lags[] = {64, 200, 80, 123, 160, 100, 53};
  std::vector<float> clip;
  const auto hiss = noise(k1s, 0.01f);
  size_t h = 0;
  for (size_t lag : lags) {
    for (size_t i = 0; i < 1600; ++i) clip.push_back(hiss[h++ % hiss.size()]);  // pause
    const size_t n = 2400 + 7 * lag;
    for (size_t i = 0; i < n; ++i) {
      const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(lag);
      const double loud = 0.1 + 0.4 * static_cast<double>(i) / static_cast<double>(n);
      clip.push_back(static_cast<float>(loud * (std::sin(phase) + 0.5 * std::sin(2.0 * phase))));
    }
  }
  size_t checked = 0;
  for (size_t len = 640; len <= clip.size(); len += 320 * 3 + 7) {
    SCOPED_TRACE(len);
    const std::vector<float> prefix(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(len));
    const float clip_rms = rms(prefix);
    EXPECT_EQ(pitch_feature(prefix, clip_rms), plain_pitch_feature(prefix, clip_rms));
    ++checked;
  }
  EXPECT_GT(checked, 30u);
}

TEST(VoiceFeatures, SameClipSameFeatures) {
  auto a = rising_tone(3 * k1s, 140.0);
  auto first = voice_features(a);
  auto again = voice_features(std::vector<float>(a));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
}

}  // namespace
}  // namespace corvana::diarizer
