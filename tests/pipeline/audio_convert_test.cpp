/*
 * Checks the two conversions applied to captured audio: resampling to 16 kHz and averaging
 * interleaved channels into mono. Inputs are chosen so that the result can be worked out by hand,
 * and floats are compared exactly, so a change in rounding or in the order of arithmetic shows up
 * as a failure.
 */
#include "pipeline/audio_convert.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace corvana::pipeline {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A ramp of n samples: 0, 1, 2, ... so each output shows where it was taken from.
std::vector<float> ramp(size_t n) {
  std::vector<float> x(n);
  // Whole numbers are exact in a float up to 16,777,216, so these inputs bring no rounding error
  // into the comparisons.
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i);
  return x;
}

TEST(Resample, EveryUsualRateGivesSixHundredFortySamplesPerChunk) {
  for (uint32_t rate : {8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u, 88200u, 96000u, 192000u}) {
    SCOPED_TRACE(rate);
    // At 11,025 Hz, 40 ms is 441 frames, and 441 * 16,000 / 11,025 is exactly 640. A length
    // computed a hair below that and floored would lose a sample.
    const auto out = resample_to_16k(ramp(chunk_frames(rate)), rate);
    EXPECT_EQ(out.size(), 640u);
  }
}

TEST(Resample, PicksAndInterpolatesTheRightInputs) {
  // 48 kHz takes every third sample exactly.
  const auto at48 = resample_to_16k(ramp(1920), 48000);
  for (size_t i = 0; i < at48.size(); ++i) ASSERT_EQ(at48[i], static_cast<float>(3 * i)) << i;

  // 8 kHz: even outputs are the inputs, odd ones halfway between, the last equals the last input.
  const auto at8 = resample_to_16k(ramp(320), 8000);
  ASSERT_EQ(at8.size(), 640u);
  // Output i sits at input position i / 2. The last one, 639, would be at 319.5, past the final
  // input 319, so there is no right neighbour to blend with and it is checked separately.
  for (size_t i = 0; i + 1 < at8.size(); ++i) ASSERT_EQ(at8[i], static_cast<float>(i) / 2.0f) << i;
  EXPECT_EQ(at8.back(), 319.0f);

  // 16 kHz passes through unchanged, NaN included.
  const std::vector<float> same = {0.5f, kNaN, -1.0f};
  const auto copy = resample_to_16k(same, 16000);
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[0], 0.5f);
  EXPECT_TRUE(std::isnan(copy[1]));
  EXPECT_EQ(copy[2], -1.0f);

  // 44.1 kHz: t is the fractional position in single precision; single-precision arithmetic.
  const auto at44 = resample_to_16k(ramp(1764), 44100);
  // 5 * 2.75625 = 13.78125, so the output lies between inputs 13 and 14 with t = 0.78125. The
  // position stays in double and only its fraction is narrowed to float.
  const double pos = 5 * (44100.0 / 16000.0);
  const float t = static_cast<float>(pos - std::floor(pos));
  const float a = 13.0f;  // floor(5 * 2.75625) = 13
  EXPECT_EQ(at44[5], (14.0f - a) * t + a);
}

TEST(Resample, ShortAndEmptyChunks) {
  EXPECT_TRUE(resample_to_16k({}, 48000).empty());
  EXPECT_TRUE(resample_to_16k(std::vector<float>{1.0f, 2.0f}, 48000).empty());  // floor(2 / 3) = 0
  const auto one = resample_to_16k(std::vector<float>{7.0f, 8.0f, 9.0f}, 48000);
  // Three frames are the fewest that give an output at 48 kHz: floor(3 / 3) = 1, taken from
  // position 0.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], 7.0f);
}

struct DownmixCase {
  const char* name;
  std::vector<float> interleaved;
  uint32_t channels;
  // The frame count asked for, which may be more or less than the data holds.
  uint32_t frames;
  bool silent;
  std::vector<float> want;
};

TEST(Downmix, AveragesTheFiniteSamplesOverEveryChannel) {
  // The divisor is the channel count, not the number of finite samples: NaN with 0.5 gives 0.5 / 2
  // = 0.25. Three stereo samples hold one whole frame, so asking for two yields one value, while a
  // silent packet yields as many zeros as asked, three here from data for two.
  const DownmixCase cases[] = {
      {"mono passes through", {0.1f, -0.2f}, 1, 2, false, {0.1f, -0.2f}},
      {"stereo halves the sum", {0.5f, 0.25f, -1.0f, 1.0f}, 2, 2, false, {0.375f, 0.0f}},
      {"NaN adds nothing but counts", {kNaN, 0.5f}, 2, 1, false, {0.25f}},
      {"infinities add nothing", {kInf, -kInf, 0.3f}, 3, 1, false, {0.3f / 3.0f}},
      {"all non-finite gives zero", {kNaN, kInf}, 2, 1, false, {0.0f}},
      {"six channels", {0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f}, 6, 1, false, {(0.6f + 0.6f + 0.6f + 0.6f + 0.6f + 0.6f) / 6.0f}},
      {"a trailing partial frame is not read", {0.2f, 0.4f, 0.9f}, 2, 2, false, {0.3f}},
      {"silence ignores the data", {0.9f, 0.9f, 0.9f, 0.9f}, 2, 3, true, {0.0f, 0.0f, 0.0f}},
      {"fewer frames than the data holds", {0.2f, 0.2f, 0.8f, 0.8f}, 2, 1, false, {0.2f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> mono = {42.0f};  // appends after what is there
    downmix_append(mono, c.interleaved, c.channels, c.frames, c.silent);
    ASSERT_EQ(mono.size(), c.want.size() + 1);
    EXPECT_EQ(mono[0], 42.0f);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(mono[i + 1], c.want[i]) << i;
  }
}

}  // namespace
}  // namespace corvana::pipeline
