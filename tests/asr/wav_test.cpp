/*
 * These tests compare encode_wav() byte for byte with a 44-byte header built by hand, followed by
 * 16-bit little-endian samples. They cover the empty clip, the rounding and range rules, and the
 * total size.
 */
#include "asr/wav.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace corvana::asr {
namespace {

// The chunk size counts what follows its own field: 36 header bytes plus the data. For 12 samples
// that is 24 data bytes and a chunk of 60, both stored low byte first.
std::vector<uint8_t> header(uint32_t n) {
  const uint32_t data = 2 * n, chunk = 36 + 2 * n;
  return {'R', 'I', 'F', 'F',
          uint8_t(chunk), uint8_t(chunk >> 8), uint8_t(chunk >> 16), uint8_t(chunk >> 24),
          'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
          16, 0, 0, 0,          // fmt size
          1, 0,                 // PCM
          1, 0,                 // mono
          0x80, 0x3e, 0, 0,     // 16000
          0x00, 0x7d, 0, 0,     // 32000
          2, 0, 16, 0,          // block align, bits
          'd', 'a', 't', 'a',
          uint8_t(data), uint8_t(data >> 8), uint8_t(data >> 16), uint8_t(data >> 24)};
}

TEST(EncodeWav, EmptyClipIsTheBareHeader) {
  EXPECT_EQ(encode_wav({}), header(0));
}

TEST(EncodeWav, SmallClipBytes) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> clip = {0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f, nan, inf, -inf, -0.0f, 0.25f};
  std::vector<uint8_t> want = header(static_cast<uint32_t>(clip.size()));
  // Positive samples scale by 32767 and negative ones by 32768, and the fraction is cut off: 0.5
  // gives 16383.5, stored as 16383, while -0.5 gives exactly -16384. Finite values beyond the
  // range are clamped; NaN and both infinities become 0.
  const int16_t pcm[] = {0, 32767, -32768, 16383, -16384, 32767, -32768, 0, 0, 0, 0, 8191};
  for (int16_t v : pcm) {
    want.push_back(uint8_t(uint16_t(v)));
    want.push_back(uint8_t(uint16_t(v) >> 8));
  }
  EXPECT_EQ(encode_wav(clip), want);
}

TEST(EncodeWav, SizeIsHeaderPlusTwoBytesPerSample) {
  std::vector<float> clip(16000, 0.1f);
  auto bytes = encode_wav(clip);
  ASSERT_EQ(bytes.size(), 44u + 32000u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 44), header(16000));
}

}  // namespace
}  // namespace corvana::asr
