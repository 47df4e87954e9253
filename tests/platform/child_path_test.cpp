#include "platform/child_path.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;

class ChildPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvana_path_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data" / "runtimes" / "llama-cpu");
    fs::create_directories(root_ / "data" / "assets");
    fs::create_directories(root_ / "e" / "bin" / "models");
    std::ofstream(root_ / "data" / "assets" / "gemma-3-1b-it-Q4_K_M.gguf") << "m";
    std::ofstream(root_ / "e" / "bin" / "models" / "m.bin") << "m";
    fs::create_directory_symlink(root_ / "data" / "assets", root_ / "linked-assets");
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ChildPathTest, GivesTheRelativePathWhenBothResolve) {
  struct Case {
    const char* name;
    fs::path working_dir;
    fs::path target;
    std::string want;
  };
  const Case cases[] = {
      {"model beside the runtimes", root_ / "data/runtimes/llama-cpu", root_ / "data/assets/gemma-3-1b-it-Q4_K_M.gguf",
       "../../assets/gemma-3-1b-it-Q4_K_M.gguf"},
      {"target inside the working folder", root_ / "e/bin", root_ / "e/bin/models/m.bin", "models/m.bin"},
      {"target is the working folder", root_ / "e/bin", root_ / "e/bin", ""},
      {"dots and a trailing slash are resolved", root_ / "e/bin/../bin/", root_ / "e/./bin/models", "models"},
      {"symbolic links are followed", root_ / "data/runtimes/llama-cpu", root_ / "linked-assets/gemma-3-1b-it-Q4_K_M.gguf",
       "../../assets/gemma-3-1b-it-Q4_K_M.gguf"},
      {"folder above the target", root_ / "e/bin/models", root_ / "data", "../../../data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(child_path_arg(c.working_dir, c.target), c.want);
  }
}

TEST_F(ChildPathTest, FallsBackToTheResolvedOrGivenTargetWhenEitherDoesNotResolve) {
  struct Case {
    const char* name;
    fs::path working_dir;
    fs::path target;
    std::string want;
  };
  const Case cases[] = {
      {"working folder missing", root_ / "missing", root_ / "e/bin/./models/m.bin", (root_ / "e/bin/models/m.bin").string()},
      {"target missing", root_ / "e/bin", root_ / "e/bin/nothing.bin", (root_ / "e/bin/nothing.bin").string()},
      {"both missing, relative target kept", root_ / "missing", "x/../y.bin", "x/../y.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(child_path_arg(c.working_dir, c.target), c.want);
  }
}

}  // namespace
}  // namespace corvana::platform
