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
static_assert(kLags % 4 == 0);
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

// Sum of a[i] * b[i]: sixteen running sums, one per i modulo 16, over the whole blocks of 16; the
// next whole blocks of 4 go on into the first sums; the sums are added pairwise, then the last up to
// three products. One fixed order of additions, whatever the machine.
float dot(const float* a, const float* b, std::size_t n) {
  Lanes4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
  const std::size_t blocks16 = n / 16 * 16;
  const std::size_t blocks4 = n / 4 * 4;
  std::size_t i = 0;
  for (; i < blocks16; i += 16) {
    s0 += load4(a + i) * load4(b + i);
    s1 += load4(a + i + 4) * load4(b + i + 4);
    s2 += load4(a + i + 8) * load4(b + i + 8);
    s3 += load4(a + i + 12) * load4(b + i + 12);
  }
  if (i + 4 <= blocks4) s0 += load4(a + i) * load4(b + i), i += 4;
  if (i + 4 <= blocks4) s1 += load4(a + i) * load4(b + i), i += 4;
  if (i + 4 <= blocks4) s2 += load4(a + i) * load4(b + i), i += 4;
  const Lanes4 s = (s0 + s1) + (s2 + s3);
  float sum = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

using LagSums = std::array<float, kLags>;
constexpr std::size_t kGroup = 4;  // lags handled together; 164 lags are 41 groups

// Eight lanes of single floats. Where the machine has 8-wide vector units the lag products below
// use them; elsewhere the compiler splits every operation into two 4-wide ones. The element-wise
// meaning is the same either way, so both give the same bits.
typedef float Lanes8 __attribute__((vector_size(32)));

// Sums of h[j] * h[j - L] over j in [from, to) for the four lags L = lag .. lag + 3 at once, so
// each block of h[j] is loaded once for all four: one running sum of eight lanes per lag over the
// whole blocks of 8 j, the lanes added pairwise, then the last up to seven products in order; the
// four sums go to out[0..3]. The pitch search is dominated by these products.
#define CORVANA_FOUR_LAGS_BODY                                                              \
  Lanes8 s0 = {}, s1 = {}, s2 = {}, s3 = {};                                                \
  std::size_t j = from;                                                                     \
  for (; j + 8 <= to; j += 8) {                                                             \
    Lanes8 x, p0, p1, p2, p3;                                                               \
    const float* p = h + j - lag;                                                           \
    std::memcpy(&x, h + j, sizeof x);                                                       \
    std::memcpy(&p0, p, sizeof p0);                                                         \
    std::memcpy(&p1, p - 1, sizeof p1);                                                     \
    std::memcpy(&p2, p - 2, sizeof p2);                                                     \
    std::memcpy(&p3, p - 3, sizeof p3);                                                     \
    s0 += x * p0;                                                                           \
    s1 += x * p1;                                                                           \
    s2 += x * p2;                                                                           \
    s3 += x * p3;                                                                           \
  }                                                                                         \
  float o0 = ((s0[0] + s0[1]) + (s0[2] + s0[3])) + ((s0[4] + s0[5]) + (s0[6] + s0[7]));   \
  float o1 = ((s1[0] + s1[1]) + (s1[2] + s1[3])) + ((s1[4] + s1[5]) + (s1[6] + s1[7]));   \
  float o2 = ((s2[0] + s2[1]) + (s2[2] + s2[3])) + ((s2[4] + s2[5]) + (s2[6] + s2[7]));   \
  float o3 = ((s3[0] + s3[1]) + (s3[2] + s3[3])) + ((s3[4] + s3[5]) + (s3[6] + s3[7]));   \
  for (; j < to; ++j) {                                                                     \
    const float* p = h + j - lag;                                                           \
    o0 += h[j] * p[0];                                                                      \
    o1 += h[j] * p[-1];                                                                     \
    o2 += h[j] * p[-2];                                                                     \
    o3 += h[j] * p[-3];                                                                     \
  }                                                                                         \
  out[0] = o0;                                                                              \
  out[1] = o1;                                                                              \
  out[2] = o2;                                                                              \
  out[3] = o3;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // the 8-lane values never cross a function boundary
void four_lags_plain(const float* h, std::size_t lag, std::size_t from, std::size_t to, float* out) {
  CORVANA_FOUR_LAGS_BODY
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx"))) void four_lags_avx(const float* h, std::size_t lag, std::size_t from, std::size_t to,
                                                  float* out) {
  CORVANA_FOUR_LAGS_BODY
}
#endif
#pragma GCC diagnostic pop
#undef CORVANA_FOUR_LAGS_BODY

void four_lags(const float* h, std::size_t lag, std::size_t from, std::size_t to, float* out) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) return four_lags_avx(h, lag, from, to, out);
#endif
  four_lags_plain(h, lag, from, to, out);
}

// The lag products of the pitch search, by hops of 320 samples. Frames overlap by half, so the
// products x[i] * x[i - L] of frame k (both factors inside the frame) split into
//   within(k)[L]:  i in hop k, i - L in hop k;
//   within(k + 1)[L] + reach(k + 1)[L]:  i in hop k + 1, i - L in hop k + 1 or in hop k,
// and frame k + 1 starts with within(k + 1) again: carried over, every product is computed once
// instead of twice.
void within(const float* hop, LagSums& out) {
  for (std::size_t lag = kMinLag; lag <= kMaxLag; lag += kGroup) {
    // j from lag + 3 on suits all four lags; each lag's first products before that come after.
    float* sums = out.data() + (lag - kMinLag);
    four_lags(hop, lag, lag + kGroup - 1, kHop, sums);
    for (std::size_t k = 0; k < kGroup; ++k) {
      for (std::size_t j = lag + k; j < lag + kGroup - 1; ++j) sums[k] += hop[j] * hop[j - lag - k];
    }
  }
}
// `hop` must have the previous hop right before it.
void reach(const float* hop, LagSums& out) {
  for (std::size_t lag = kMinLag; lag <= kMaxLag; lag += kGroup) {
    // j below lag suits all four lags; the longer lags' last products come after.
    float* sums = out.data() + (lag - kMinLag);
    four_lags(hop, lag, 0, lag, sums);
    for (std::size_t k = 0; k < kGroup; ++k) {
      for (std::size_t j = lag; j < lag + k; ++j) sums[k] += hop[j] * hop[j - lag - k];
    }
  }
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

  // Every lag's normalised correlation first, in a loop the compiler can run on vector units (square
  // roots and divisions give the same bits there), then the pick.
  LagSums r;
  for (std::size_t at = 0; at < kLags; ++at) {
    const float norm = std::sqrt(e1[at] * e0[at]);
    const float q = (first[at] + (second[at] + joint[at])) / norm;
    r[at] = norm > kNormFloor ? q : 0.0f;  // a lag without energy is skipped: 0 is never picked
  }
  float best_r = 0.0f;
  std::size_t best_lag = 0;
  for (std::size_t at = 0; at < kLags; ++at) {
    if (r[at] > best_r) {  // strictly greater: the smallest lag wins a tie
      best_r = r[at];
      best_lag = kMinLag + at;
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
