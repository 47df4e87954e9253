#include "platform/instance_lock.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvana_lock_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndFreeAgainOnceReleased) {
  const fs::path file = dir_ / "corvana.lock";
  {
    auto first = lock_instance(file);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    auto second = lock_instance(file);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().why, InstanceLockRefusal::in_use);
    EXPECT_EQ(second.error().text, "Resource temporarily unavailable (os error 11)");

    InstanceLock moved = std::move(*first);  // the lock travels with its owner
    EXPECT_FALSE(lock_instance(file).has_value());
  }
  EXPECT_TRUE(lock_instance(file).has_value());
  EXPECT_TRUE(fs::exists(file));  // the file stays for the next start
}

TEST_F(InstanceLockTest, AFileThatCannotBeMadeIsUnavailableNotInUse) {
  auto lock = lock_instance(dir_ / "missing folder" / "corvana.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().why, InstanceLockRefusal::unavailable);
  EXPECT_EQ(lock.error().text, "No such file or directory (os error 2)");
}

// A child started without any care for descriptors (as a library or a shell might) keeps every one
// that is not close-on-exec: if it kept the lock's, the folder would stay locked after we end.
TEST_F(InstanceLockTest, AChildThatOutlivesTheHolderDoesNotKeepTheLock) {
  const fs::path file = dir_ / "corvana.lock";
  auto lock = lock_instance(file);
  ASSERT_TRUE(lock.has_value());
  char sleep_path[] = "/usr/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_path, seconds, nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  { auto released = std::move(*lock); }
  auto again = lock_instance(file);
  EXPECT_TRUE(again.has_value()) << again.error().text;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace corvana::platform
