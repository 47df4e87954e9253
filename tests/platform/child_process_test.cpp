#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/exec_child.h"
#include "support/start_child.h"

namespace corvana::platform {
namespace {

using testing::start_child;
using testing::wait_blocking;

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A machine may forbid tracing (a container without the capability, a strict Yama scope); the
// tests that need a tracer are skipped there rather than failed.
bool ptrace_refused(const std::string& first_line) { return first_line.starts_with("refused"); }

[[noreturn]] void say_and_wait(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  for (;;) ::pause();  // until the test kills us
}

// Holds the exit of process `pid` the way a debugger does: as its tracer, the only process that may
// reap it first. Its parent sees it end only once this helper has gone.
[[noreturn]] void hold_exit(pid_t pid) {
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) say_and_wait("refused " + std::to_string(errno));
  say_and_wait("held");
}

// Traces thread `tid` of the test process and stops each child it forks before it can run a line:
// the child stays before its exec until this helper has gone.
[[noreturn]] void hold_forks(pid_t tid) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEFORK)) != 0) {
    say_and_wait("refused " + std::to_string(errno));
  }
  std::printf("watching\n");
  std::fflush(stdout);
  for (;;) {
    int status = 0;
    const pid_t who = ::waitpid(-1, &status, __WALL);
    if (who < 0 && errno == EINTR) continue;
    if (who < 0) for (;;) ::pause();
    if (who != tid || !WIFSTOPPED(status)) continue;  // the new child: left stopped
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) {
      unsigned long child = 0;
      ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child);
      std::printf("held %lu\n", child);
      std::fflush(stdout);
      ::ptrace(PTRACE_CONT, tid, nullptr, nullptr);
    } else {
      // Any other stop of the traced thread: let it go on with its signal, if it had one.
      const bool event = (status >> 16) != 0;
      ::ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(event ? 0 : WSTOPSIG(status))));
    }
  }
}

// Helper modes of this test binary, chosen by CORVANA_CHILD_HELPER when it is started as a child.
// "spawn-and-exit": starts a grandchild of its own, prints the grandchild's pid and exits, so the
// test can watch the grandchild's parent-death signal.
const int kHelper = [] {
  const char* mode_text = std::getenv("CORVANA_CHILD_HELPER");
  if (!mode_text) return 0;
  const std::string mode(mode_text);
  if (mode == "spawn-and-exit") {
    SpawnOptions o;
    o.program = "/usr/bin/sleep";
    o.args = {"60"};
    auto child = start_child(o);
    if (!child) ::_exit(3);
    std::printf("%d\n", child->id());
    std::fflush(stdout);
    // Leave without destroying the owner: only the death signal may end the grandchild.
    ::_exit(0);
  }
  const char* target = std::getenv("CORVANA_HELPER_TARGET");
  if (mode == "hold-exit" && target) hold_exit(std::atoi(target));
  if (mode == "hold-forks" && target) hold_forks(std::atoi(target));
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

  // Starts this test binary in helper mode `mode` aimed at `target`, with its own log, and waits for
  // its first line: "held"/"watching" once it holds its target, "refused <errno>" when it cannot.
  struct Helper {
    ChildProcess process;
    fs::path log;
    std::string first_line;
  };
  Helper start_helper(const std::string& mode, int target) {
    SpawnOptions o;
    o.program = "/proc/self/exe";
    o.env = {{"CORVANA_CHILD_HELPER", mode}, {"CORVANA_HELPER_TARGET", std::to_string(target)}};
    o.log_path = dir_ / (mode + ".log");
    auto c = start_child(o);
    EXPECT_TRUE(c.has_value());
    std::string first;
    for (int i = 0; i < 5000 && first.empty(); ++i) {
      std::string text = read(o.log_path);
      if (auto nl = text.find('\n'); nl != std::string::npos) first = text.substr(0, nl);
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Helper{std::move(*c), o.log_path, first};
  }

  // A start of `sleep 60` on a runtime thread of its own, whose forks a tracer (the "hold-forks"
  // helper) stops before the child can run a line: the start stays pending until the tracer is
  // dropped. `cancel` is bound to the start.
  struct PendingStart {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread runner;
    std::optional<Helper> tracer;
    asio::cancellation_signal cancel;
    std::promise<boost::system::result<ChildProcess, SpawnError>> started;
    std::string held;  // the pid of the stopped child
    ~PendingStart() {
      tracer.reset();
      work.reset();
      if (runner.joinable()) runner.join();
    }
  };
  void begin_held_start(PendingStart& s) {
    std::promise<pid_t> runner_tid;
    s.runner = std::thread([&s, &runner_tid] {
      runner_tid.set_value(::gettid());
      s.io.run();
    });
    s.tracer.emplace(start_helper("hold-forks", runner_tid.get_future().get()));
    if (s.tracer->first_line != "watching") return;  // the test skips or fails on the line
    asio::co_spawn(
        s.io,
        [&s]() -> asio::awaitable<void> {
          SpawnOptions o;
          o.program = "/usr/bin/sleep";
          o.args = {"60"};
          s.started.set_value(co_await spawn_child(std::move(o)));
        },
        asio::bind_cancellation_slot(s.cancel.slot(), asio::detached));
    for (int i = 0; i < 5000 && s.held.empty(); ++i) {
      std::istringstream lines(read(s.tracer->log));
      for (std::string l; std::getline(lines, l);)
        if (l.starts_with("held ")) s.held = l.substr(5);
      if (s.held.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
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
  auto c = start_child(sh("echo out; echo err >&2; echo out2"));
  ASSERT_TRUE(c.has_value()) << c.error().text;
  EXPECT_EQ(wait_blocking(*c).code, 0);
  EXPECT_EQ(read(dir_ / "log.txt"), "out\nerr\nout2\n");
}

TEST_F(ChildProcessTest, ArgumentsReachTheProgramUnchangedInItsWorkingFolder) {
  fs::create_directories(dir_ / "work dir");
  auto o = sh("pwd; for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo");
  o.args.insert(o.args.end(), {"sh", "a b", "", "$HOME;x", "ü"});
  o.working_dir = dir_ / "work dir";
  auto c = start_child(o);
  ASSERT_TRUE(c.has_value()) << c.error().text;
  wait_blocking(*c);
  EXPECT_EQ(read(dir_ / "log.txt"), (dir_ / "work dir").string() + "\n[a b][][$HOME;x][ü]\n");
}

TEST_F(ChildProcessTest, StandardInputIsDevNullAndNoOtherDescriptorIsInherited) {
  int leaked = ::open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // No pipeline: the shell would hold the pipe's descriptors while ls lists its table.
  auto c = start_child(sh("readlink /proc/$$/fd/0; ls /proc/$$/fd"));
  ::close(leaked);
  ASSERT_TRUE(c.has_value()) << c.error().text;
  wait_blocking(*c);
  EXPECT_EQ(read(dir_ / "log.txt"), "/dev/null\n0\n1\n2\n");
}

TEST_F(ChildProcessTest, SignalsStartAtTheirDefaultsAndUnblocked) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_pipe {}, old_term {};
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGTERM, &ign, &old_term);
#if defined(__x86_64__) || defined(__aarch64__)
  // Signal 32, which glibc keeps for itself, ignored as a parent started by posix_spawn has it.
  detail::KernelSigaction ignore_32{SIG_IGN, 0, nullptr, 0}, old_32{};
  ::syscall(SYS_rt_sigaction, 32, &ignore_32, &old_32, sizeof old_32.mask);
#endif
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  SpawnOptions o;
  o.program = "/usr/bin/grep";
  o.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  o.log_path = dir_ / "log.txt";
  auto c = start_child(o);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
#if defined(__x86_64__) || defined(__aarch64__)
  ::syscall(SYS_rt_sigaction, 32, &old_32, nullptr, sizeof old_32.mask);
#endif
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
  auto c = start_child(o);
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
    auto c = start_child(o);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().step, k.step);
    EXPECT_EQ(c.error().text, k.text);
  }
}

TEST_F(ChildProcessTest, TryWaitReportsRunningThenTheExitCodeOrSignal) {
  auto c = start_child(sh("sleep 60"));
  ASSERT_TRUE(c.has_value());
  auto running = c->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  EXPECT_EQ(::getpgid(c->id()), c->id());  // leads a group of its own
  EXPECT_TRUE(c->kill());
  auto killed = wait_blocking(*c);
  EXPECT_FALSE(killed.code.has_value());
  EXPECT_EQ(killed.signal, SIGKILL);

  auto d = start_child(sh("exit 7"));
  ASSERT_TRUE(d.has_value());
  auto exited = wait_blocking(*d);
  EXPECT_EQ(exited.code, 7);
  EXPECT_FALSE(exited.success());
  // Observing the exit does not reap: the answer stays the same.
  EXPECT_EQ((*d->try_wait())->code, 7);
}

// The asynchronous wait and its race against a timer: spawn_test, on both systems.

TEST_F(ChildProcessTest, DroppingTheOwnerKillsTheWholeGroupGrandchildrenToo) {
  int child_pid = 0;
  int grandchild = 0;
  {
    auto c = start_child(sh("sleep 60 & echo $!; wait"));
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

// A debugger attached to an engine holds its exit: the process dies at once, but only the tracer
// may reap it. Dropping the owner must return all the same (it is often dropped on a runtime
// thread); the child is reaped once the tracer lets go.
TEST_F(ChildProcessTest, DroppingTheOwnerDoesNotWaitForAnExitThatIsHeldUp) {
  SpawnOptions o;
  o.program = "/usr/bin/sleep";
  o.args = {"60"};
  auto c = start_child(o);
  ASSERT_TRUE(c.has_value()) << c.error().text;
  const int pid = c->id();
  Helper tracer = start_helper("hold-exit", pid);
  if (ptrace_refused(tracer.first_line)) GTEST_SKIP() << "tracing not permitted: " << tracer.first_line;
  ASSERT_EQ(tracer.first_line, "held");

  std::promise<void> dropped;
  std::thread dropper([&] {
    { ChildProcess owner = std::move(*c); }
    dropped.set_value();
  });
  const bool returned = dropped.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "dropping the owner waited for the traced child to be reaped";
  // Killed, and then a zombie for as long as the tracer holds it: nobody reaps it meanwhile.
  std::string line;
  for (int i = 0; i < 5000 && line.find(") Z ") == std::string::npos; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::getline(stat, line);
    if (line.find(") Z ") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_NE(line.find(") Z "), std::string::npos) << line;

  { ChildProcess gone = std::move(tracer.process); }  // the tracer lets go
  dropper.join();
  EXPECT_TRUE(dies(pid));
}

// A busy machine may take its time to run a new child up to its exec. Starting one must leave the
// thread free for other work meanwhile.
TEST_F(ChildProcessTest, StartingAChildLeavesTheThreadFreeUntilTheProgramRuns) {
  PendingStart start;
  begin_held_start(start);
  if (ptrace_refused(start.tracer->first_line)) GTEST_SKIP() << "tracing not permitted: " << start.tracer->first_line;
  ASSERT_EQ(start.tracer->first_line, "watching");
  ASSERT_FALSE(start.held.empty()) << "the tracer never saw the fork";

  std::promise<void> other_work;
  asio::post(start.io, [&] { other_work.set_value(); });
  const bool ran = other_work.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ran) << "the thread waited for the child to reach its exec";

  start.tracer.reset();  // the tracer goes; the child runs on to its exec
  auto child = start.started.get_future().get();
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_EQ(std::to_string(child->id()), start.held);
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
}

TEST_F(ChildProcessTest, ACancelledStartKillsTheChildItWasWaitingFor) {
  PendingStart start;
  begin_held_start(start);
  if (ptrace_refused(start.tracer->first_line)) GTEST_SKIP() << "tracing not permitted: " << start.tracer->first_line;
  ASSERT_EQ(start.tracer->first_line, "watching");
  ASSERT_FALSE(start.held.empty()) << "the tracer never saw the fork";
  asio::post(start.io, [&] { start.cancel.emit(asio::cancellation_type::terminal); });

  auto result = start.started.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, SpawnStep::start);
  EXPECT_EQ(result.error().text, "Operation canceled (os error 125)");
  start.tracer.reset();  // the tracer lets go of the killed child
  EXPECT_TRUE(dies(std::stoi(start.held)));
}

TEST_F(ChildProcessTest, ClosingTheJobKillsTheProcessTheOwnerStillHolds) {
  auto c = start_child(sh("sleep 60"));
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
  auto helper = start_child(o);
  ASSERT_TRUE(helper.has_value()) << helper.error().text;
  EXPECT_EQ(wait_blocking(*helper).code, 0);
  int grandchild = std::stoi(read(dir_ / "log.txt"));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(dies(grandchild));
}

}  // namespace
}  // namespace corvana::platform
