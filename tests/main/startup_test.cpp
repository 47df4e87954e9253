#include "app/startup.h"

#include <gtest/gtest.h>

namespace corvana::app {
namespace {

struct FlagCase {
  std::vector<std::string> args;
  bool no_browser;
  bool no_nmt;
};

TEST(StartFlags, OnlyExactArgumentsCountAnywhereAndAnyNumberOfTimes) {
  const FlagCase cases[] = {
      {{"corvana"}, false, false},
      {{"corvana", "--no-browser"}, true, false},
      {{"corvana", "--no-browser", "--no-browser"}, true, false},
      {{"corvana", "x", "--what", "--no-nmt", "y"}, false, true},
      {{"corvana", "--no-nmt", "--no-browser"}, true, true},
      {{"corvana", "--no-browser=1"}, false, false},
      {{"corvana", "--No-Browser"}, false, false},
      {{"corvana", "--no-browser "}, false, false},
      {{"--no-nmt"}, false, true},  // the program's own name is walked too
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    StartFlags f = read_start_flags(c.args);
    EXPECT_EQ(f.no_browser, c.no_browser);
    EXPECT_EQ(f.no_nmt, c.no_nmt);
  }
}

}  // namespace
}  // namespace corvana::app
