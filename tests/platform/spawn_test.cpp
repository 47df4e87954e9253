// Engine child processes as both systems start them: arguments, working folder, environment, the log,
// exit codes, kills, the kill-on-close job, inheritance, and the port check of the watchdog. The test
// program is its own child: started with CORVANA_SPAWN_HELPER set, it plays the part asked for.
#include "platform/child_process.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/app_paths.h"
#include "platform/desktop_shortcut.h"
#include "platform/os_error.h"
#include "platform/ports.h"
#include "platform/process_watchdog.h"
#include "platform/socket_owner.h"
#include "os/std_streams.h"
#include "runtime/text.h"
#include "support/start_child.h"
#include "support/test_files.h"

#ifdef _WIN32
#include "platform/windows/process_output.h"
#endif

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::start_child;
using testing::wait_blocking;

// Where each system looks for an engine's libraries, and how its lists are separated.
#ifdef _WIN32
constexpr const char* kLibraryVariable = "PATH";
constexpr char kListSeparator = ';';
#else
constexpr const char* kLibraryVariable = "LD_LIBRARY_PATH";
constexpr char kListSeparator = ':';
#endif

void say(const std::string& text) { os::write_std_stream(os::StdStream::out, text); }

[[noreturn]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string env_or_empty(const char* name) { return env_text(name).value_or(""); }

// The arguments this process was started with, after the program, as its system hands them over.
std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
#ifdef _WIN32
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; argv && i < count; ++i) out.push_back(rt::path_text(fs::path(argv[i])));
  ::LocalFree(argv);
  // The C runtime splits the same line by the same rules.
  if (__argc != count) out.push_back("C runtime counted " + std::to_string(__argc) + " of " + std::to_string(count));
#else
  const std::string all = test_files::read_file("/proc/self/cmdline");
  std::size_t start = all.find('\0') + 1;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
#endif
  return out;
}

// Whether the handle (Windows) or descriptor (Linux) numbered `number` is open in this process and
// names the file `name`.
bool holds_file(std::uintptr_t number, const std::string& name) {
#ifdef _WIN32
  wchar_t buffer[1024];
  const DWORD n = ::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(number), buffer, 1024, FILE_NAME_NORMALIZED);
  return n > 0 && n < 1024 && rt::path_text(fs::path(std::wstring(buffer, n))).ends_with(name);
#else
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(number), ec).filename() == name;
#endif
}

// Opens `path` so that a child started without care would inherit it; returns its number.
std::uintptr_t open_inheritable(const fs::path& path) {
#ifdef _WIN32
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
  return h == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<std::uintptr_t>(h);
#else
  const int fd = ::open(path.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  return fd < 0 ? 0 : static_cast<std::uintptr_t>(fd);
#endif
}

void close_number(std::uintptr_t number) {
#ifdef _WIN32
  ::CloseHandle(reinterpret_cast<HANDLE>(number));
#else
  ::close(static_cast<int>(number));
#endif
}

int own_process_id() {
#ifdef _WIN32
  return static_cast<int>(::GetCurrentProcessId());
#else
  return static_cast<int>(::getpid());
#endif
}

// True while process `pid` runs (not ended; on Linux not a zombie either).
bool runs(int pid) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
#else
  // A process that ends while its status is read fails the read (ESRCH): the stream then reports no
  // line, which counts as ended, where a whole-file read would throw.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
#endif
}

bool dies(int pid) {
  for (int i = 0; i < 10000; ++i) {
    if (!runs(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Helper modes, chosen by CORVANA_SPAWN_HELPER when this program runs as a child:
//   args          one line "[<argument>]" per argument
//   output        "out" on standard output, "err" on standard error, "out2" on standard output, then
//                 exits with CORVANA_HELPER_CODE
//   where         the current folder, then CORVANA_TEST_VAR and the library search variable
//   probe         "inherited" or "not inherited": whether CORVANA_HELPER_NUMBER names the file
//                 CORVANA_HELPER_NAME here
//   wait          waits until killed
//   pid-then-wait writes its process id to the file CORVANA_HELPER_PIDFILE, then waits until killed
//   start-waiter  once the file CORVANA_HELPER_GO exists, starts a "wait" child of its own, prints its
//                 process id and waits
//   listen        listens on 127.0.0.1:CORVANA_HELPER_PORT, says "listening" and waits
//   job           (Windows) "in a job" or "in no job", as this process finds itself at its start
const int kHelper = [] {
  const std::string mode = env_or_empty("CORVANA_SPAWN_HELPER");
  if (mode.empty()) return 0;
  if (mode == "args") {
    std::string text;
    for (const auto& a : own_arguments()) text += "[" + a + "]\n";
    say(text);
  } else if (mode == "output") {
    say("out\n");
    os::write_std_stream(os::StdStream::err, "err\n");
    say("out2\n");
    std::_Exit(std::atoi(env_or_empty("CORVANA_HELPER_CODE").c_str()));
  } else if (mode == "where") {
    say(rt::path_text(fs::current_path()) + "\n" + env_or_empty("CORVANA_TEST_VAR") + "\n" +
        env_or_empty(kLibraryVariable) + "\n");
  } else if (mode == "probe") {
    const auto number = static_cast<std::uintptr_t>(std::stoull(env_or_empty("CORVANA_HELPER_NUMBER")));
    say(holds_file(number, env_or_empty("CORVANA_HELPER_NAME")) ? "inherited\n" : "not inherited\n");
  } else if (mode == "wait") {
    wait_forever();
  } else if (mode == "pid-then-wait") {
    // Whole under another name, then renamed: the test never reads half of it. (Just after the rename
    // an open may still fail for a moment, so the test reads until it gets the text.)
    const fs::path pid_file = rt::path_from_text(env_or_empty("CORVANA_HELPER_PIDFILE"));
    test_files::write_file(fs::path(pid_file).concat(".part"), std::to_string(own_process_id()));
    fs::rename(fs::path(pid_file).concat(".part"), pid_file);
    wait_forever();
  } else if (mode == "start-waiter") {
    const fs::path go = rt::path_from_text(env_or_empty("CORVANA_HELPER_GO"));
    while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    SpawnOptions o;
    o.program = *running_executable();
    o.env = {{"CORVANA_SPAWN_HELPER", "wait"}};
    auto waiter = start_child(o);
    if (!waiter) std::_Exit(3);
    say(std::to_string(waiter->id()) + "\n");
    wait_forever();
  } else if (mode == "listen") {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (!ec) acceptor.bind({asio::ip::make_address_v4("127.0.0.1"),
                            static_cast<std::uint16_t>(std::atoi(env_or_empty("CORVANA_HELPER_PORT").c_str()))}, ec);
    if (!ec) acceptor.listen(1, ec);
    say(ec ? "bind failed\n" : "listening\n");
    wait_forever();
#ifdef _WIN32
  } else if (mode == "job") {
    BOOL in_job = FALSE;
    ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job);
    say(in_job ? "in a job\n" : "in no job\n");
#endif
  }
  std::_Exit(0);
}();

class SpawnTest : public ::testing::Test {
 protected:
  SpawnOptions helper(const std::string& mode) {
    SpawnOptions o;
    o.program = *running_executable();
    o.env = {{"CORVANA_SPAWN_HELPER", mode}};
    o.log_path = log_;
    return o;
  }

  // The log once its first `lines` lines are there.
  std::string wait_for_lines(int lines) {
    std::string text;
    for (int i = 0; i < 10000; ++i) {
      text = test_files::read_file(log_);
      if (std::count(text.begin(), text.end(), '\n') >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return text;
  }

  // Runs `o` to its end and returns the log.
  std::string run(const SpawnOptions& o) {
    auto c = start_child(o);
    EXPECT_TRUE(c.has_value()) << c.error().text;
    if (!c) return {};
    EXPECT_TRUE(wait_blocking(*c).success());
    return test_files::read_file(log_);
  }

  test_files::TempDir dir_{"corvana-spawn"};
  fs::path log_ = dir_ / "child.log";
};

TEST_F(SpawnTest, AwkwardArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> awkward = {
      "plain",  "two words", "",          " ",          "\"",        "\\",           "a\\\\b\\",       "x\\\"y",
      "end\\",  "end\\\\",   "\"quoted\"", "tab\there", "new\nline", "dữ liệu ü",    "%PATH%",         "&|<>^!",
      "--app=http://127.0.0.1:8776/?a=1&b=\"2\" c", "\\\\server\\share\\", "--x=\"\\\"",
      "C:\\Program Files\\", "two \\\\", "a \\\"b\\\\\"",
  };
  auto o = helper("args");
  o.args = awkward;
  std::string want;
  for (const auto& a : awkward) want += "[" + a + "]\n";
  EXPECT_EQ(run(o), want);
}

TEST_F(SpawnTest, TheChildRunsInItsWorkingFolderWithItsVariablesAndLibraryFoldersInFront) {
  const fs::path work = dir_.path() / rt::path_from_text("work dir dữ liệu");
  fs::create_directories(work);
  auto o = helper("where");
  o.working_dir = work;
  o.env.push_back({"CORVANA_TEST_VAR", "child value"});
  o.library_dirs = {dir_ / "engine" / "bin", dir_ / "engine" / "lib"};
  const std::string before = env_or_empty(kLibraryVariable);
  std::istringstream lines(run(o));
  std::string cwd, var, libraries;
  std::getline(lines, cwd);
  std::getline(lines, var);
  std::getline(lines, libraries);
  EXPECT_TRUE(fs::equivalent(rt::path_from_text(cwd), work)) << cwd;
  EXPECT_EQ(var, "child value");
  std::string want = rt::path_text(dir_ / "engine" / "bin") + kListSeparator + rt::path_text(dir_ / "engine" / "lib");
  if (!before.empty()) want += kListSeparator + before;
  EXPECT_EQ(libraries, want);
  EXPECT_FALSE(env_text("CORVANA_TEST_VAR").has_value());  // the parent's own environment is untouched
  EXPECT_EQ(env_or_empty(kLibraryVariable), before);
}

TEST_F(SpawnTest, OutputAndErrorGoToTheLogWhichEachStartTruncatesAndTheExitCodeIsReported) {
  test_files::write_file(log_, "old content of an earlier run, longer than the new one\n");
  struct Case {
    int code;
  } cases[] = {{0}, {7}, {255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto o = helper("output");
    o.env.push_back({"CORVANA_HELPER_CODE", std::to_string(c.code)});
    auto child = start_child(o);
    ASSERT_TRUE(child.has_value()) << child.error().text;
    const ExitStatus status = wait_blocking(*child);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.success(), c.code == 0);
    EXPECT_EQ((*child->try_wait())->code, c.code);  // the answer stays
    EXPECT_EQ(test_files::read_file(log_), "out\nerr\nout2\n");
  }
}

TEST_F(SpawnTest, NoHandleOfTheParentButTheLogIsInherited) {
  const fs::path secret = dir_ / "held-by-parent.txt";
  test_files::write_file(secret, "x");
  const std::uintptr_t number = open_inheritable(secret);
  ASSERT_NE(number, 0u);
  ASSERT_TRUE(holds_file(number, "held-by-parent.txt"));  // the probe sees it where it is open
  auto o = helper("probe");
  o.env.push_back({"CORVANA_HELPER_NUMBER", std::to_string(number)});
  o.env.push_back({"CORVANA_HELPER_NAME", "held-by-parent.txt"});
  const std::string answer = run(o);
  close_number(number);
  EXPECT_EQ(answer, "not inherited\n");
}

TEST_F(SpawnTest, KillEndsTheChildAndAnAsyncWaitSeesItOrLosesARaceCleanly) {
  using namespace asio::experimental::awaitable_operators;
  auto quick = helper("output");
  quick.env.push_back({"CORVANA_HELPER_CODE", "5"});
  auto q = start_child(quick);
  auto slow = start_child(helper("wait"));
  ASSERT_TRUE(q.has_value() && slow.has_value());
  asio::io_context io;
  std::optional<int> quick_code;
  bool slow_lost = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await q->wait();
        if (r) quick_code = r->code;
        asio::steady_timer t(io, std::chrono::milliseconds(50));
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

  EXPECT_TRUE(slow->kill());
  const ExitStatus killed = wait_blocking(*slow);
  EXPECT_FALSE(killed.success());
  EXPECT_TRUE(slow->kill());  // ended but still held: nothing is left to kill, and that is no failure
}

TEST_F(SpawnTest, ClosingTheJobEndsTheChildAndWhatItStartedWhileTheOwnerStillHoldsIt) {
  const fs::path go = dir_ / "go";
  auto o = helper("start-waiter");
  o.env.push_back({"CORVANA_HELPER_GO", rt::path_text(go)});
  auto c = start_child(o);
  ASSERT_TRUE(c.has_value()) << c.error().text;
  std::optional<KillOnCloseJob> job = attach_kill_on_close_job(*c);
  ASSERT_TRUE(job.has_value());
  test_files::write_file(go, "");  // the waiter is started only once the child is in its job
  const std::string line = wait_for_lines(1);
  ASSERT_FALSE(line.empty());
  const int grandchild = std::stoi(line);
  EXPECT_TRUE(runs(grandchild));
  EXPECT_FALSE(c->try_wait()->has_value());

  job.reset();
  wait_blocking(*c);
  EXPECT_TRUE(dies(grandchild));

  ChildProcess moved = std::move(*c);
  EXPECT_FALSE(attach_kill_on_close_job(*c).has_value());  // a moved-from owner holds nothing
  EXPECT_EQ(c->id(), -1);
  EXPECT_FALSE(c->kill());
  EXPECT_FALSE(c->try_wait().has_value());
}

TEST_F(SpawnTest, DroppingTheOwnerEndsTheChild) {
  auto c = start_child(helper("wait"));
  ASSERT_TRUE(c.has_value()) << c.error().text;
  const int pid = c->id();
  EXPECT_TRUE(runs(pid));
  { ChildProcess gone = std::move(*c); }
  EXPECT_TRUE(dies(pid));
}

TEST_F(SpawnTest, FailuresAreReportedByTheStepThatFailed) {
  SpawnOptions missing;
  missing.program = dir_ / "missing.exe";
  missing.log_path = log_;
  auto m = start_child(missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().step, SpawnStep::start);
  EXPECT_EQ(m.error().text, os_error_text(2));  // "no such file" is number 2 on both systems

  auto no_log_folder = helper("output");
  no_log_folder.log_path = dir_ / "no" / "child.log";
  auto l = start_child(no_log_folder);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().step, SpawnStep::create_log);
  EXPECT_FALSE(l.error().text.empty());

  auto no_working_folder = helper("output");
  no_working_folder.working_dir = dir_ / "nowhere";
  auto w = start_child(no_working_folder);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().step, SpawnStep::start);
  EXPECT_FALSE(w.error().text.empty());
}

#ifdef _WIN32
// An argument that cannot travel on a command line unchanged, or a program whose arguments the
// command interpreter would parse again, is refused before anything starts.
TEST_F(SpawnTest, WhatCannotBePassedOnUnchangedIsRefused) {
  auto nul = helper("args");
  nul.args = {std::string("a\0b", 3)};
  auto n = start_child(nul);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().step, SpawnStep::start);

  test_files::write_file(dir_ / "run.bat", "@echo off\r\n");
  test_files::write_file(dir_ / "RUN.CMD", "@echo off\r\n");
  for (const char* name : {"run.bat", "RUN.CMD"}) {
    SCOPED_TRACE(name);
    SpawnOptions batch;
    batch.program = dir_ / name;
    batch.log_path = log_;
    auto b = start_child(batch);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().step, SpawnStep::start);
  }
}

// The child is in its kill-on-close job before it runs a single instruction of its own: a start
// that put it there only afterwards would leave a moment in which this program could end and leave
// the child running. The job is handed over once.
TEST_F(SpawnTest, TheChildRunsInItsKillOnCloseJobFromItsStart) {
  BOOL parent_in_job = FALSE;
  ASSERT_TRUE(::IsProcessInJob(::GetCurrentProcess(), nullptr, &parent_in_job));
  if (parent_in_job) GTEST_SKIP() << "this test program runs in a job, which its children would share";
  auto c = start_child(helper("job"));
  ASSERT_TRUE(c.has_value()) << c.error().text;
  EXPECT_TRUE(wait_blocking(*c).success());
  EXPECT_EQ(test_files::read_file(log_), "in a job\n");

  auto waiter = start_child(helper("wait"));
  ASSERT_TRUE(waiter.has_value()) << waiter.error().text;
  std::optional<KillOnCloseJob> job = attach_kill_on_close_job(*waiter);
  EXPECT_TRUE(job.has_value());
  EXPECT_FALSE(attach_kill_on_close_job(*waiter).has_value());
  job.reset();
  wait_blocking(*waiter);  // ended by the job's closing
}

// A helper program run for what it prints (the network category query): its output is read to the
// end; one that does not end within the limit gives no answer, and neither waits on the caller's
// thread; a cancelled run ends the program.
TEST_F(SpawnTest, AHelperProgramIsReadToItsEndOrGivenUpWithoutHoldingTheThread) {
  const fs::path self = *running_executable();
  const fs::path pid_file = dir_ / "helper.pid";
  struct Mode {
    const wchar_t* helper;
    std::chrono::milliseconds limit;
  };
  auto run = [&](const Mode& m, asio::cancellation_signal* cancel, bool& ticked_first, bool& cancelled) {
    ::SetEnvironmentVariableW(L"CORVANA_SPAWN_HELPER", m.helper);
    ::SetEnvironmentVariableW(L"CORVANA_HELPER_PIDFILE", pid_file.c_str());
    asio::io_context io;
    std::optional<std::string> out;
    bool done = false;
    auto query = [&]() -> asio::awaitable<void> {
      try {
        std::vector<std::wstring> args{std::wstring(L"a b"), std::wstring(L"c\\\"")};
        out = co_await win32::run_for_output(self, std::move(args), m.limit);
      } catch (const boost::system::system_error&) {
        cancelled = true;
      }
      done = true;
    };
    if (cancel) {
      asio::co_spawn(io, query(), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    } else {
      asio::co_spawn(io, query(), asio::detached);
    }
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(io, std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
          ticked_first = !done;
          // Cancelling: once the helper has said who it is.
          for (int i = 0; cancel && i < 30000 && test_files::read_file(pid_file).empty(); ++i) {
            t.expires_after(std::chrono::milliseconds(2));
            co_await t.async_wait(asio::use_awaitable);
          }
          if (cancel) cancel->emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    io.run();
    ::SetEnvironmentVariableW(L"CORVANA_SPAWN_HELPER", nullptr);
    ::SetEnvironmentVariableW(L"CORVANA_HELPER_PIDFILE", nullptr);
    return out;
  };

  bool ticked_first = false, cancelled = false;
  EXPECT_EQ(run({L"args", std::chrono::minutes(1)}, nullptr, ticked_first, cancelled), "[a b]\n[c\\\"]\n");
  EXPECT_TRUE(ticked_first);

  ticked_first = false;
  EXPECT_EQ(run({L"wait", std::chrono::milliseconds(200)}, nullptr, ticked_first, cancelled), std::nullopt);
  EXPECT_TRUE(ticked_first) << "the caller's thread waited for the helper";

  asio::cancellation_signal cancel;
  EXPECT_EQ(run({L"pid-then-wait", std::chrono::minutes(1)}, &cancel, ticked_first, cancelled), std::nullopt);
  EXPECT_TRUE(cancelled);
  const std::string pid = test_files::read_file(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(dies(std::stoi(pid)));
}
#endif

// The engines check that the server answering on their port is the child they started.
TEST_F(SpawnTest, OnlyAListenerTheChildHoldsItselfServesItsPort) {
  // A port this program listens on: ours, and never the child's.
  asio::io_context io;
  asio::ip::tcp::acceptor ours(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t our_port = ours.local_endpoint().port();
  auto owned = owns_loopback_listener(own_process_id(), our_port);
  ASSERT_TRUE(owned.has_value()) << owned.error().text;
  EXPECT_TRUE(*owned);
  // Where the system's table names no owning processes (Wine's), any process passes for the owner of
  // a port that is listened on: only what does not depend on the owner can be shown there.
  auto stranger = owns_loopback_listener(own_process_id() + 4, our_port);
  ASSERT_TRUE(stranger.has_value()) << stranger.error().text;
  const bool names_owners = !*stranger;

  auto port = free_loopback_port();
  ASSERT_TRUE(port.has_value());
  auto o = helper("listen");
  o.env.push_back({"CORVANA_HELPER_PORT", std::to_string(*port)});
  auto c = start_child(o);
  ASSERT_TRUE(c.has_value()) << c.error().text;
  ASSERT_EQ(wait_for_lines(1), "listening\n");
  EXPECT_TRUE(child_serves_port(*c, *port));
  if (names_owners) {
    EXPECT_FALSE(child_serves_port(*c, our_port));
  }
  auto other = free_loopback_port();
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(child_serves_port(*c, *other));  // nobody listens there

  ASSERT_TRUE(c->kill());
  wait_blocking(*c);
  EXPECT_FALSE(child_serves_port(*c, *port));  // an ended child serves nothing
}

}  // namespace
}  // namespace corvana::platform
