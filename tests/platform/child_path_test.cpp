/*
 * Pins down how a target path is written as an argument for a process that runs in a given working
 * folder. The fixture builds a small tree under a temporary root, and the tests pass a working
 * folder and a target to child_path_arg and compare the text. Three outcomes are covered: a
 * relative path when both resolve, the target on its own when only the working folder fails to,
 * and the target's text as given when the target does not resolve.
 */
#include "platform/child_path.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_identity.h"
#include "runtime/text.h"
#include "support/test_files.h"

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;

// `parts` joined with the system's separator, as a command line names a relative path.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    // The cast is needed because the separator is a wchar_t on Windows. None is added while the
    // output is empty, so an empty list gives "".
    if (!out.empty()) out += static_cast<char>(fs::path::preferred_separator);
    out += p;
  }
  return out;
}

class ChildPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "data" / "runtimes" / "llama-cpu");
    fs::create_directories(root_ / "data" / "assets");
    fs::create_directories(root_ / "e" / "bin" / "models");
    fs::create_directories(root_ / rt::path_from_text("dữ liệu có dấu cách"));
    test_files::write_file(root_ / "data" / "assets" / "gemma-3-1b-it-Q4_K_M.gguf", "m");
    test_files::write_file(root_ / "e" / "bin" / "models" / "m.bin", "m");
    test_files::write_file(root_ / rt::path_from_text("dữ liệu có dấu cách") / "m.bin", "m");
    std::error_code ec;
    // With the error_code overload, a system that refuses links leaves links_ false instead of
    // throwing out of SetUp.
    fs::create_directory_symlink(root_ / "data" / "assets", root_ / "linked-assets", ec);
    links_ = !ec && fs::exists(root_ / "linked-assets" / "gemma-3-1b-it-Q4_K_M.gguf");
  }
  test_files::TempDir dir_{"corvana-path"};
  // Must stay declared after dir_, since members are initialised in declaration order and this one
  // reads dir_.
  fs::path root_ = dir_.path();
  bool links_ = false;  // whether this system made the folder link
};

TEST_F(ChildPathTest, GivesTheRelativePathWhenBothResolve) {
  struct Case {
    const char* name;
    fs::path working_dir;
    fs::path target;
    std::string want;
  };
  // The steps up are counted from the working folder: from data/runtimes/llama-cpu two reach data,
  // then assets leads down; from e/bin/models three reach the root, then data follows.
  const std::vector<Case> cases = {
      {"model beside the runtimes", root_ / "data/runtimes/llama-cpu", root_ / "data/assets/gemma-3-1b-it-Q4_K_M.gguf",
       joined({"..", "..", "assets", "gemma-3-1b-it-Q4_K_M.gguf"})},
      {"target inside the working folder", root_ / "e/bin", root_ / "e/bin/models/m.bin", joined({"models", "m.bin"})},
      {"target is the working folder", root_ / "e/bin", root_ / "e/bin", ""},
      {"dots and a trailing slash are resolved", root_ / "e/bin/../bin/", root_ / "e/./bin/models", "models"},
      {"folder above the target", root_ / "e/bin/models", root_ / "data", joined({"..", "..", "..", "data"})},
      {"a folder name with spaces and other letters", root_ / "e/bin",
       root_ / rt::path_from_text("dữ liệu có dấu cách") / "m.bin", joined({"..", "..", "dữ liệu có dấu cách", "m.bin"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(child_path_arg(c.working_dir, c.target), c.want);
  }
}

TEST_F(ChildPathTest, SymbolicLinksAreFollowed) {
  if (!links_) GTEST_SKIP() << "this system made no folder link";
  // The expected text names assets, not linked-assets: the link is resolved before the relative
  // path is formed.
  EXPECT_EQ(child_path_arg(root_ / "data/runtimes/llama-cpu", root_ / "linked-assets/gemma-3-1b-it-Q4_K_M.gguf"),
            joined({"..", "..", "assets", "gemma-3-1b-it-Q4_K_M.gguf"}));
}

// With nothing shared (the working folder does not resolve, or lies on another drive), the target is
// named on its own: Linux gives its resolved path, Windows its short name where the file system has
// one. Either way it names the same file, whatever the folder is called.
TEST_F(ChildPathTest, WithNothingSharedTheTargetIsNamedOnItsOwnAndStillNamesTheSameFile) {
  const fs::path targets[] = {root_ / "e/bin/./models/m.bin", root_ / rt::path_from_text("dữ liệu có dấu cách") / "m.bin"};
  for (const auto& target : targets) {
    SCOPED_TRACE(rt::path_text(target));
    const std::string named = child_path_arg(root_ / "missing", target);
    // Compared by file identity because the spelling may differ from the target's.
    const auto named_file = file_identity(rt::path_from_text(named));
    ASSERT_TRUE(named_file.has_value()) << named;
    EXPECT_EQ(named_file, file_identity(target)) << named;
#ifndef _WIN32
    EXPECT_EQ(named, rt::path_text(fs::canonical(target)));  // no short names here: the resolved path
#endif
  }
}

TEST_F(ChildPathTest, FallsBackToTheGivenTargetWhenItDoesNotResolve) {
  struct Case {
    const char* name;
    fs::path working_dir;
    fs::path target;
  };
  const Case cases[] = {
      {"target missing", root_ / "e/bin", root_ / "e/bin/nothing.bin"},
      {"both missing, relative target kept", root_ / "missing", "x/../y.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is not normalised on this path: "x/../y.bin" stays as it is and does not become
    // "y.bin".
    EXPECT_EQ(child_path_arg(c.working_dir, c.target), rt::path_text(c.target));
  }
}

}  // namespace
}  // namespace corvana::platform
