#include "os/system_random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace corvana::os {
namespace {

TEST(SystemRandom, FillsLargeAndSmallBuffersWithBytesThatDoNotRepeat) {
  std::set<std::array<unsigned char, 16>> seen;
  for (int i = 0; i < 64; ++i) {
    std::array<unsigned char, 16> draw{};
    ASSERT_TRUE(system_random_bytes(draw));
    seen.insert(draw);
  }
  EXPECT_EQ(seen.size(), 64u);  // 128 random bits never collide by chance

  // A buffer the system fills in several steps still has no stretch left untouched.
  std::vector<unsigned char> big(1 << 20, 0);
  ASSERT_TRUE(system_random_bytes(big));
  std::size_t zero_run = 0, longest = 0;
  for (unsigned char b : big) {
    zero_run = b == 0 ? zero_run + 1 : 0;
    longest = std::max(longest, zero_run);
  }
  EXPECT_LT(longest, 8u);
  EXPECT_TRUE(system_random_bytes({}));
}

}  // namespace
}  // namespace corvana::os
