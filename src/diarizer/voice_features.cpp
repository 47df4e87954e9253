#include "diarizer/voice_features.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvana::diarizer {
namespace {

constexpr float kSampleRate = 16000.0f;
constexpr float kMinEnergy = 1e-9f;
constexpr float kMinRms = 0.004f;
constexpr float kZcrScale = 4.0f;
// dt / (RC + dt) with dt = 1/16000 s and RC = 1 / (2 pi 600 Hz), rounded to single precision.
constexpr float kLowPass = 0.19068936f;
constexpr float kCrestScale = 0.125f;

constexpr std::size_t kFrame = 640;
constexpr std::size_t kHop = 320;
constexpr std::size_t kMinLag = 50;   // 320 Hz
constexpr std::size_t kMaxLag = 213;  // about 75.1 Hz
constexpr std::size_t kLags = kMaxLag - kMinLag + 1;
constexpr float kVoicedShare = 0.45f;
constexpr float kNormFloor = 1e-6f;
constexpr float kVoicing = 0.45f;
constexpr float kPitchLow = 75.0f;
constexpr float kPitchSpan = 245.0f;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Four lanes of single floats: GCC and Clang map them onto the vector unit (SSE on every x86-64,
// NEON on ARM) and keep the element-wise meaning, so no addition is ever reordered.
typedef float Lanes4 __attribute__((vector_size(16)));

Lanes4 load4(const float* p) {
  Lanes4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Sum of a[i] * b[i]: sixteen running sums, one per i modulo 16, added pairwise at the end, then
// the remaining products in order. One fixed order of additions, whatever the machine.
float dot(const float* a, const float* b, std::size_t n) {
  Lanes4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 += load4(a + i) * load4(b + i);
    s1 += load4(a + i + 4) * load4(b + i + 4);
    s2 += load4(a + i + 8) * load4(b + i + 8);
    s3 += load4(a + i + 12) * load4(b + i + 12);
  }
  float rest = 0.0f;
  for (; i < n; ++i) rest += a[i] * b[i];
  const Lanes4 s = (s0 + s1) + (s2 + s3);
  return ((s[0] + s[1]) + (s[2] + s[3])) + rest;
}

using LagSums = std::array<float, kLags>;

// The lag products of the pitch search, by hops of 320 samples. Frames overlap by half, so the
// products x[i] * x[i - L] of frame k (both factors inside the frame) split into
//   within(k)[L]:  i in hop k, i - L in hop k;
//   within(k + 1)[L] + reach(k + 1)[L]:  i in hop k + 1, i - L in hop k + 1 or in hop k,
// and frame k + 1 starts with within(k + 1) again: carried over, every product is computed once
// instead of twice.
void within(const float* hop, LagSums& out) {
  for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) out[lag - kMinLag] = dot(hop + lag, hop, kHop - lag);
}
// `hop` must have the previous hop right before it.
void reach(const float* hop, LagSums& out) {
  for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) out[lag - kMinLag] = dot(hop, hop - lag, lag);
}

// The pitch of the frame f[0..639] in Hz, or 0 when no lag correlates well enough. first, second
// and joint are within(k), within(k + 1) and reach(k + 1) of the frame's hops.
float frame_pitch(const float* f, const LagSums& first, const LagSums& second, const LagSums& joint) {
  // Energies of the two overlapping parts for every lag: e1[L] = f[L]^2 + ... + f[639]^2 and
  // e0[L] = f[0]^2 + ... + f[639 - L]^2, each grown from the longest lag's sum one square at a time.
  LagSums e1;
  LagSums e0;
  constexpr std::size_t kLongest = kFrame - kMaxLag;  // 427 products at lag 213
  e1[kLags - 1] = dot(f + kMaxLag, f + kMaxLag, kLongest);
  e0[kLags - 1] = dot(f, f, kLongest);
  for (std::size_t lag = kMaxLag; lag-- > kMinLag;) {
    const std::size_t at = lag - kMinLag;
    e1[at] = e1[at + 1] + f[lag] * f[lag];
    e0[at] = e0[at + 1] + f[kFrame - 1 - lag] * f[kFrame - 1 - lag];
  }

  float best_r = 0.0f;
  std::size_t best_lag = 0;
  for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
    const std::size_t at = lag - kMinLag;
    const float norm = std::sqrt(e1[at] * e0[at]);
    if (!(norm > kNormFloor)) continue;
    const float r = (first[at] + (second[at] + joint[at])) / norm;
    if (r > best_r) {  // strictly greater: the smallest lag wins a tie
      best_r = r;
      best_lag = lag;
    }
  }
  if (best_lag == 0 || !(best_r > kVoicing)) return 0.0f;
  return kSampleRate / static_cast<float>(best_lag);
}

}  // namespace

float pitch_feature(std::span<const float> x, float clip_rms) {
  const float voiced_floor = kVoicedShare * clip_rms;
  std::vector<float> pitches;
  LagSums first, second, joint;
  std::size_t second_of = SIZE_MAX;  // the hop whose within() `second` holds
  for (std::size_t start = 0; x.size() >= kFrame && start <= x.size() - kFrame; start += kHop) {
    const float* f = x.data() + start;
    const float frame_rms = std::sqrt(dot(f, f, kFrame) / static_cast<float>(kFrame));
    if (!(frame_rms >= voiced_floor)) continue;  // unvoiced: no lag is tried
    const std::size_t k = start / kHop;
    if (second_of == k) {
      first = second;
    } else {
      within(f, first);
    }
    within(f + kHop, second);
    reach(f + kHop, joint);
    second_of = k + 1;
    if (const float hz = frame_pitch(f, first, second, joint); hz > 0.0f) pitches.push_back(hz);
  }
  if (pitches.empty()) return 0.5f;
  std::sort(pitches.begin(), pitches.end());
  const float median = pitches[pitches.size() / 2];  // the upper middle one for an even count
  return clamp01((median - kPitchLow) / kPitchSpan);
}

std::optional<VoiceFeatures> voice_features(std::span<const float> x) {
  const std::size_t n = x.size();
  if (n == 0) return std::nullopt;
  std::size_t crossings = 0;
  float energy = 0.0f;
  float lp = 0.0f;
  float lp_energy = 0.0f;
  float peak = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    const float prev = i == 0 ? x[0] : x[i - 1];
    // Zero counts as non-negative.
    if ((prev < 0.0f && v >= 0.0f) || (prev >= 0.0f && v < 0.0f)) ++crossings;
    energy += v * v;
    lp += kLowPass * (v - lp);
    lp_energy += lp * lp;
    peak = std::max(peak, std::fabs(v));
  }
  if (!(energy > kMinEnergy)) return std::nullopt;
  const float rms = std::sqrt(energy / static_cast<float>(n));
  if (!(rms >= kMinRms)) return std::nullopt;

  VoiceFeatures out;
  out.zcr = clamp01(static_cast<float>(crossings) / static_cast<float>(n) * kZcrScale);
  out.low_band = clamp01(lp_energy / energy);
  out.crest = clamp01(peak / rms * kCrestScale);
  out.pitch = pitch_feature(x, rms);
  return out;
}

}  // namespace corvana::diarizer
