/*
 * Feeds short sequences of keys to is_echo and checks which ones count as another source repeating
 * the same sentence. The deque of recent texts carries memory from one call to the next, so call
 * order matters and each case starts with an empty one. Times are passed in as offsets from one
 * instant, so no test has to wait.
 */
#include "pipeline/echo.h"

#include <gtest/gtest.h>

namespace corvana::pipeline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0 = Clock::now();

TEST(Echo, SameKeyFromAnotherSourceWithinTheWindow) {
  struct Case {
    const char* what;
    const char* second_source;
    std::chrono::milliseconds later;
    bool echo;
  };
  const Case cases[] = {
      {"other source at once", "Đối tác", 0ms, true},
      {"other source 3.2 s later", "Đối tác", 3200ms, true},  // an entry exactly 3.2 s old stays
      {"other source 3.3 s later", "Đối tác", 3300ms, false},
      {"tab 1 s later", "Tab", 1000ms, true},
      {"same source", "Mic", 0ms, false},  // a speaker may repeat a sentence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<app::RecentText> recent;
    EXPECT_FALSE(is_echo(recent, "Mic", "hellotheteam", t0));
    EXPECT_EQ(is_echo(recent, c.second_source, "hellotheteam", t0 + c.later), c.echo);
    // An echo is not recorded; anything else is, and older entries have left.
    const size_t want = c.echo ? 1 : (c.later > 3200ms ? 1 : 2);
    // At 3300 ms the first entry has left and the new one took its place, giving 1. The repeat
    // from "Mic" is recorded beside the first, giving 2.
    EXPECT_EQ(recent.size(), want);
  }
}

TEST(Echo, KeysShorterThanEightBytesAreNeitherComparedNorRecorded) {
  std::deque<app::RecentText> recent;
  EXPECT_FALSE(is_echo(recent, "Mic", "okokokk", t0));  // 7 bytes
  EXPECT_FALSE(is_echo(recent, "Đối tác", "okokokk", t0));
  EXPECT_TRUE(recent.empty());
  EXPECT_FALSE(is_echo(recent, "Mic", "ấấấ", t0));  // 3 letters, 9 bytes
  EXPECT_TRUE(is_echo(recent, "Đối tác", "ấấấ", t0));
  EXPECT_EQ(recent.size(), 1u);
}

TEST(Echo, KeepsTheNewestSixteen) {
  std::deque<app::RecentText> recent;
  // The last key arrives at 160 ms, far inside the window, so only the limit on the count can push
  // an entry out.
  for (int i = 0; i < 17; ++i) EXPECT_FALSE(is_echo(recent, "Mic", "sentence" + std::to_string(i), t0 + i * 10ms));
  ASSERT_EQ(recent.size(), 16u);
  EXPECT_EQ(recent.front().key, "sentence1");
  EXPECT_EQ(recent.back().key, "sentence16");
  // A match adds no entry, so this call leaves the deque as it was for the next check.
  EXPECT_TRUE(is_echo(recent, "Đối tác", "sentence1", t0 + 200ms));
  EXPECT_FALSE(is_echo(recent, "Đối tác", "sentence0", t0 + 200ms));  // the oldest has gone
}

}  // namespace
}  // namespace corvana::pipeline
