/*
 * Checks how the program settles its two start flags and its data folder. Each test walks a table
 * of cases, naming the case through a scoped trace so that a failure shows which one broke. The
 * folder test also changes the environment, which the whole process shares, so it guards both
 * variables before the first change.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "runtime/text.h"
#include "support/test_env.h"
#include "support/test_files.h"

namespace corvana::app {
namespace {

struct FlagCase {
  std::vector<std::string> args;
  bool no_browser;
  bool no_nmt;
};

TEST(StartFlags, OnlyExactArgumentsCountAnywhereAndAnyNumberOfTimes) {
  // A flag counts only on an exact, case-sensitive match of the whole argument: "--no-browser=1"
  // and "--no-browser " with a trailing space both leave it off.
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

// CORVANA_HOME names the data folder exactly as set, unless it is blank or not text; the local
// application-data folder comes next. The folder and its logs folder are made.
TEST(HomeDir, CorvanaHomeAsSetUnlessBlankThenTheLocalApplicationDataFolder) {
  test_env::Scoped keep_home("CORVANA_HOME");
  test_env::Scoped keep_local("LOCALAPPDATA");
  test_files::TempDir tmp("corvana-home");
  const std::filesystem::path local = tmp / "local";
  // Stays set for the whole test, so every case without a usable CORVANA_HOME must end in local /
  // "Corvana".
  test_env::set("LOCALAPPDATA", rt::path_text(local));
  const std::filesystem::path named = tmp.path() / rt::path_from_text("Dữ liệu họp");
  const struct {
    const char* what;
    std::optional<std::string> corvana_home;
    std::filesystem::path want;
  } cases[] = {
      {"named folder", rt::path_text(named), named},
      {"blank", "  \t ", local / "Corvana"},
      {"empty", "", local / "Corvana"},
      {"unset", std::nullopt, local / "Corvana"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_env::set("CORVANA_HOME", c.corvana_home);
    const config::HomePaths p = resolve_home_dir();
    EXPECT_EQ(p.home, c.want);
    EXPECT_EQ(p.assets, c.want / "assets");
    EXPECT_EQ(p.runtimes, c.want / "runtimes");
    EXPECT_EQ(p.logs, c.want / "logs");
    EXPECT_TRUE(std::filesystem::is_directory(p.logs));
  }
  // Stands outside the table because a value that is not text cannot be written as one of its
  // strings.
  test_env::set_not_unicode("CORVANA_HOME");
  EXPECT_EQ(resolve_home_dir().home, local / "Corvana");
}

}  // namespace
}  // namespace corvana::app
