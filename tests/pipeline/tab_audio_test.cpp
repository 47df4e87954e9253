#include "pipeline/tab_audio.h"

#include <gtest/gtest.h>

namespace corvana::pipeline {
namespace {

TEST(TabAudio, ReadsSigned16BitLittleEndianSamples) {
  const std::vector<unsigned char> bytes = {0x00, 0x80, 0xff, 0x7f, 0x00, 0x00, 0xff, 0xff, 0x00, 0x40, 0x07};
  const auto s = pcm16_to_samples(bytes);
  ASSERT_EQ(s.size(), 5u);  // the odd last byte is ignored
  EXPECT_EQ(s[0], -1.0f);
  EXPECT_EQ(s[1], 32767.0f / 32768.0f);
  EXPECT_EQ(s[1], 0.999969482421875f);
  EXPECT_EQ(s[2], 0.0f);
  EXPECT_EQ(s[3], -1.0f / 32768.0f);
  EXPECT_EQ(s[4], 0.5f);
  EXPECT_TRUE(pcm16_to_samples({}).empty());
  EXPECT_TRUE(pcm16_to_samples(std::vector<unsigned char>{0x12}).empty());
  EXPECT_EQ(pcm16_to_samples(std::vector<unsigned char>(4097, 0)).size(), 2048u);
}

}  // namespace
}  // namespace corvana::pipeline
