// The console interrupt (Ctrl+C) while a ConsoleInterrupt lives: it completes the wait instead of
// ending the process, so the program can print its closing line and wind down. The interrupt is sent
// inside a child of the test (this program again), whose console is its own: nothing else gets it.
#include "platform/interrupt.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/app_paths.h"
#include "platform/desktop_shortcut.h"
#include "os/std_streams.h"
#include "runtime/text.h"
#include "support/start_child.h"
#include "support/test_files.h"

namespace corvana::platform {
namespace {

namespace asio = boost::asio;

// Sends the interrupt to this process as the console does on Ctrl+C; false when there is no console
// to send it through.
bool press_ctrl_c() {
#ifdef _WIN32
  return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
#else
  return std::raise(SIGINT) == 0;
#endif
}

// Started with CORVANA_INTERRUPT_HELPER set: waits for the interrupt with nothing pressed (the wait
// must lose a race against a short timer), presses Ctrl+C, waits again, and reports one line.
const int kHelper = [] {
  if (!env_text("CORVANA_INTERRUPT_HELPER")) return 0;
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  ConsoleInterrupt interrupt(io.get_executor());
  std::string report = "not run";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(20));
        auto first = co_await (interrupt.wait() || t.async_wait(asio::use_awaitable));
        if (first.index() != 1) {
          report = "completed without an interrupt";
          co_return;
        }
        if (!press_ctrl_c()) {
          report = "no console";
          co_return;
        }
        asio::steady_timer limit(io, std::chrono::seconds(60));
        auto second = co_await (interrupt.wait() || limit.async_wait(asio::use_awaitable));
        report = second.index() == 0 ? "interrupted" : "no interrupt within a minute";
      },
      asio::detached);
  io.run();
  os::write_std_stream(os::StdStream::out, report + "\n");
  std::_Exit(0);
}();

#ifdef _WIN32
// Started with CORVANA_CODE_PAGE_HELPER set (in a console of its own):
//   keeper:<how>  sets its console's output code page to 850, starts this program again in the same
//                 console as "<how>", waits for it and reports "exit <its exit code> code page <the
//                 console's output code page now>"
//   return        prepares the process and exits as returning from main does (0)
//   fatal         prepares the process and ends through exit_process_now (101)
// Either of the last two exits with 3 instead when preparing did not switch the console to UTF-8.
const int kCodePageHelper = [] {
  const std::string mode = env_text("CORVANA_CODE_PAGE_HELPER").value_or("");
  if (mode.empty()) return 0;
  if (mode.starts_with("keeper:")) {
    ::SetConsoleOutputCP(850);
    ::SetEnvironmentVariableW(L"CORVANA_CODE_PAGE_HELPER", rt::path_from_text(mode.substr(7)).c_str());
    std::wstring line = L"\"" + running_executable()->native() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) std::_Exit(2);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    os::write_std_stream(os::StdStream::out, "exit " + std::to_string(code) + " code page " +
                                                 std::to_string(::GetConsoleOutputCP()) + "\n");
    std::_Exit(0);
  }
  prepare_process();
  if (::GetConsoleOutputCP() != CP_UTF8) std::_Exit(3);
  if (mode == "fatal") exit_process_now(101);
  std::exit(0);
}();

// The console belongs to whoever started the program (a command prompt goes on using it): the
// program switches its output to UTF-8 and puts the earlier code page back on its way out, whether
// it returns from main or ends at once on a fatal error.
TEST(ProcessSettings, TheConsolesCodePageIsPutBackAtExit) {
  struct Case {
    const char* how;
    const char* report;
  } cases[] = {{"return", "exit 0 code page 850\n"}, {"fatal", "exit 101 code page 850\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    test_files::TempDir dir("corvana-code-page");
    SpawnOptions o;
    o.program = *running_executable();
    o.env = {{"CORVANA_CODE_PAGE_HELPER", std::string("keeper:") + c.how}};
    o.log_path = dir / "keeper.log";
    auto keeper = testing::start_child(o);
    ASSERT_TRUE(keeper.has_value()) << keeper.error().text;
    EXPECT_TRUE(testing::wait_blocking(*keeper).success());
    EXPECT_EQ(test_files::read_file(dir / "keeper.log"), c.report);
  }
}
#endif

TEST(ConsoleInterrupt, CtrlCCompletesTheWaitInsteadOfEndingTheProcess) {
  test_files::TempDir dir("corvana-interrupt");
  SpawnOptions o;
  o.program = *running_executable();
  o.env = {{"CORVANA_INTERRUPT_HELPER", "1"}};
  o.log_path = dir / "child.log";
  auto child = testing::start_child(o);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  std::optional<ExitStatus> status;
  for (int i = 0; i < 30000 && !status; ++i) {
    auto r = child->try_wait();
    ASSERT_TRUE(r.has_value());
    status = *r;
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(status.has_value()) << "the helper did not end";
  const std::string report = test_files::read_file(dir / "child.log");
  if (report == "no console\n") GTEST_SKIP() << "the system offers no console to send the interrupt through";
  EXPECT_EQ(report, "interrupted\n");
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace corvana::platform
