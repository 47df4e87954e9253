#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Helper mode of this test binary: started as a child, it starts a grandchild of its own, prints
// the grandchild's pid and exits, so the test can watch the grandchild's parent-death signal.
const int kHelper = [] {
  if (const char* mode = std::getenv("CORVANA_CHILD_HELPER"); mode && std::string(mode) == "spawn-and-exit") {
    SpawnOptions o;
    o.program = "/usr/bin/sleep";
    o.args = {"60"};
    auto child = spawn_child(o);
    if (!child) ::_exit(3);
    std::printf("%d\n", child->id());
    std::fflush(stdout);
    // Leave without destroying the owner: only the death signal may end the grandchild.
    ::_exit(0);
  }
  return 0;
}();

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphaned grandchildren come to us, so we can see them die and reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir_ = fs::temp_directory_path() / ("corvana_child_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static ExitStatus wait_blocking(const ChildProcess& c) {
    for (;;) {
      auto r = c.try_wait();
      EXPECT_TRUE(r.has_value());
      if (r && *r) return **r;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // True once `pid` no longer runs (gone, or a zombie, which is then reaped when it is ours).
  static bool dies(int pid) {
    for (int i = 0; i < 5000; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string all;
      if (!std::getline(stat, all)) return true;
      auto close = all.rfind(')');
      if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') {
        ::waitpid(pid, nullptr, WNOHANG);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  SpawnOptions sh(std::string script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    o.log_path = dir_ / "log.txt";
    return o;
  }

  fs::path dir_;
};

TEST_F(ChildProcessTest, OutputAndErrorGoToTheLogWhichEachStartTruncates) {
  std::ofstream(dir_ / "log.txt") << "old content of an earlier run\n";
  auto c = spawn_child(sh("echo out; echo err >&2; echo out2"));
  ASSERT_TRUE(c.has_value()) << c.error().text;
  EXPECT_EQ(wait_blocking(*c).code, 0);
  EXPECT_EQ(read(dir_ / "log.txt"), "out\nerr\nout2\n");
}

TEST_F(ChildProcessTest, ArgumentsReachTheProgramUnchangedInItsWorkingFolder) {
  fs::create_directories(dir_ / "work dir");
  auto o = sh("pwd; for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo");
  o.args.insert(o.args.end(), {"sh", "a b", "", "$HOME;x", "ü"});
  o.working_dir = dir_ / "work dir";
  auto c = spawn_child(o);
  ASSERT_TRUE(c.has_value()) << c.error().text;
  wait_blocking(*c);
  EXPECT_EQ(read(dir_ / "log.txt"), (dir_ / "work dir").string() + "\n[a b][][$HOME;x][ü]\n");
}

TEST_F(ChildProcessTest, StandardInputIsDevNullAndNoOtherDescriptorIsInherited) {
  int leaked = ::open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  auto c = spawn_child(sh("readlink /proc/$$/fd/0; ls /proc/$$/fd | sort -n | tr '\\n' ' '"));
  ::close(leaked);
  ASSERT_TRUE(c.has_value()) << c.error().text;
  wait_blocking(*c);
  EXPECT_EQ(read(dir_ / "log.txt"), "/dev/null\n0 1 2 ");
}

TEST_F(ChildProcessTest, SignalsStartAtTheirDefaultsAndUnblocked) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_pipe {}, old_term {};
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGTERM, &ign, &old_term);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  SpawnOptions o;
  o.program = "/usr/bin/grep";
  o.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  o.log_path = dir_ / "log.txt";
  auto c = spawn_child(o);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().text;
  wait_blocking(*c);
  EXPECT_EQ(read(dir_ / "log.txt"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ChildProcessTest, LibraryFoldersAndVariablesReachOnlyTheChild) {
  ::setenv("LD_LIBRARY_PATH", "/old/lib", 1);
  ::setenv("CORVANA_TEST_VAR", "parent", 1);
  auto o = sh("echo \"$LD_LIBRARY_PATH|$CORVANA_TEST_VAR|$OMP_NUM_THREADS\"");
  o.library_dirs = {"/engine/bin", "/engine/lib"};
  o.env = {{"CORVANA_TEST_VAR", "child"}, {"OMP_NUM_THREADS", "4"}};
  auto c = spawn_child(o);
  ASSERT_TRUE(c.has_value()) << c.error().text;
  wait_blocking(*c);
  EXPECT_EQ(read(dir_ / "log.txt"), "/engine/bin:/engine/lib:/old/lib|child|4\n");
  EXPECT_STREQ(std::getenv("LD_LIBRARY_PATH"), "/old/lib");
  EXPECT_STREQ(std::getenv("CORVANA_TEST_VAR"), "parent");
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("CORVANA_TEST_VAR");
}

TEST_F(ChildProcessTest, FailuresAreReportedByTheStepThatFailed) {
  std::ofstream(dir_ / "not_executable") << "data";
  struct Case {
    std::string name;
    fs::path program;
    fs::path log;
    fs::path working_dir;
    SpawnStep step;
    std::string text;
  };
  const Case cases[] = {
      {"missing program", dir_ / "missing", dir_ / "log.txt", {}, SpawnStep::start, "No such file or directory (os error 2)"},
      {"not executable", dir_ / "not_executable", dir_ / "log.txt", {}, SpawnStep::start, "Permission denied (os error 13)"},
      {"log folder missing", "/bin/true", dir_ / "no" / "log.txt", {}, SpawnStep::create_log,
       "No such file or directory (os error 2)"},
      {"working folder missing", "/bin/true", dir_ / "log.txt", dir_ / "nowhere", SpawnStep::start,
       "No such file or directory (os error 2)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SpawnOptions o;
    o.program = k.program;
    o.log_path = k.log;
    o.working_dir = k.working_dir;
    auto c = spawn_child(o);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().step, k.step);
    EXPECT_EQ(c.error().text, k.text);
  }
}

TEST_F(ChildProcessTest, TryWaitReportsRunningThenTheExitCodeOrSignal) {
  auto c = spawn_child(sh("sleep 60"));
  ASSERT_TRUE(c.has_value());
  auto running = c->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  EXPECT_EQ(::getpgid(c->id()), c->id());  // leads a group of its own
  EXPECT_TRUE(c->kill());
  auto killed = wait_blocking(*c);
  EXPECT_FALSE(killed.code.has_value());
  EXPECT_EQ(killed.signal, SIGKILL);

  auto d = spawn_child(sh("exit 7"));
  ASSERT_TRUE(d.has_value());
  auto exited = wait_blocking(*d);
  EXPECT_EQ(exited.code, 7);
  EXPECT_FALSE(exited.success());
  // Observing the exit does not reap: the answer stays the same.
  EXPECT_EQ((*d->try_wait())->code, 7);
}

TEST_F(ChildProcessTest, AsyncWaitCompletesAtExitAndLosesARaceCleanly) {
  using namespace asio::experimental::awaitable_operators;
  auto quick = spawn_child(sh("exit 5"));
  auto slow = spawn_child(sh("sleep 60"));
  ASSERT_TRUE(quick.has_value() && slow.has_value());
  asio::io_context io;
  std::optional<int> quick_code;
  bool slow_lost = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await quick->wait();
        if (r) quick_code = r->code;
        asio::steady_timer t(io, std::chrono::milliseconds(20));
        auto won = co_await (slow->wait() || t.async_wait(asio::use_awaitable));
        slow_lost = won.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(quick_code, 5);
  EXPECT_TRUE(slow_lost);
  auto still = slow->try_wait();
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());
}

TEST_F(ChildProcessTest, DroppingTheOwnerKillsTheWholeGroupGrandchildrenToo) {
  int child_pid = 0;
  int grandchild = 0;
  {
    auto c = spawn_child(sh("sleep 60 & echo $!; wait"));
    ASSERT_TRUE(c.has_value());
    child_pid = c->id();
    for (int i = 0; i < 5000 && read(dir_ / "log.txt").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    grandchild = std::stoi(read(dir_ / "log.txt"));
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::getpgid(grandchild), child_pid);
  }
  EXPECT_TRUE(dies(child_pid));
  EXPECT_TRUE(dies(grandchild));
}

TEST_F(ChildProcessTest, ClosingTheJobKillsTheProcessTheOwnerStillHolds) {
  auto c = spawn_child(sh("sleep 60"));
  ASSERT_TRUE(c.has_value());
  {
    auto job = attach_kill_on_close_job(*c);
    ASSERT_TRUE(job.has_value());
  }
  EXPECT_EQ(wait_blocking(*c).signal, SIGKILL);

  ChildProcess moved = std::move(*c);
  EXPECT_FALSE(attach_kill_on_close_job(*c).has_value());  // moved-from owner holds nothing
  EXPECT_EQ(c->id(), -1);
  EXPECT_FALSE(c->kill());
}

TEST_F(ChildProcessTest, TheChildDiesWithTheThreadThatStartedIt) {
  SpawnOptions o;
  o.program = "/proc/self/exe";
  o.env = {{"CORVANA_CHILD_HELPER", "spawn-and-exit"}};
  o.log_path = dir_ / "log.txt";
  auto helper = spawn_child(o);
  ASSERT_TRUE(helper.has_value()) << helper.error().text;
  EXPECT_EQ(wait_blocking(*helper).code, 0);
  int grandchild = std::stoi(read(dir_ / "log.txt"));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(dies(grandchild));
}

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvana::platform
