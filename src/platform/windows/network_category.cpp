#include "platform/network_category.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/windows/start_process.h"
#include "platform/windows/win32.h"
#include "runtime/oneshot.h"

namespace corvana::platform {

namespace {

constexpr const wchar_t* kNetworkCategoryScript =
    L"(Get-NetConnectionProfile | Where-Object {$_.IPv4Connectivity -ge 3} | Select-Object -First 1).NetworkCategory";

// Windows PowerShell by its place in the system folder: a bare "powershell" would also be looked for
// in the current folder.
std::optional<std::filesystem::path> powershell_path() {
  std::vector<wchar_t> system(MAX_PATH);
  const UINT n = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n == 0 || n >= system.size()) return std::nullopt;
  return std::filesystem::path(std::wstring(system.data(), n)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

// A running query: PowerShell in a kill-on-close job (so ending the job ends whatever it started),
// suspended until it is in the job, its standard output a pipe read to the end on a thread of its own.
struct Query {
  win32::Handle job;
  win32::Handle process;
};

std::optional<Query> start_query(win32::Handle& read_end) {
  auto program = powershell_path();
  if (!program) return std::nullopt;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) return std::nullopt;
  read_end.reset(read_raw);
  win32::Handle write_end(write_raw);
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);  // the child gets the write end only
  win32::Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  win32::Handle null_err(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null_in.valid() || !null_err.valid()) return std::nullopt;

  Query q;
  q.job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (!q.job.valid()) return std::nullopt;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(q.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return std::nullopt;

  PROCESS_INFORMATION pi{};
  if (win32::start_process(*program, {L"-NoProfile", L"-Command", kNetworkCategoryScript},
                           {null_in.get(), write_end.get(), null_err.get()}, CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                           {}, pi) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  q.process.reset(pi.hProcess);
  win32::Handle thread(pi.hThread);
  if (!::AssignProcessToJobObject(q.job.get(), q.process.get())) {
    ::TerminateProcess(q.process.get(), 1);
    return std::nullopt;
  }
  ::ResumeThread(thread.get());
  return q;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> query_network_category(std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  win32::Handle read_end;
  auto query = start_query(read_end);
  if (!query) co_return std::string();

  // The reader owns the pipe and PowerShell's handle: it reads to the end (PowerShell and everything
  // in its job gone), waits for the exit, and hands over what was written.
  auto [tx, rx] = rt::make_oneshot<std::string>();
  HANDLE process = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), query->process.get(), ::GetCurrentProcess(), &process, SYNCHRONIZE, FALSE, 0);
  try {
    std::thread([pipe = std::make_shared<win32::Handle>(std::move(read_end)),
                 exited = std::make_shared<win32::Handle>(process), tx = std::move(tx)]() mutable {
      std::string out;
      char buffer[4096];
      DWORD got = 0;
      while (::ReadFile(pipe->get(), buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
      if (exited->valid()) ::WaitForSingleObject(exited->get(), INFINITE);
      tx.send(std::move(out));
    }).detach();
  } catch (...) {
    co_return std::string();  // no thread to read with; the job closes and ends PowerShell
  }

  boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, limit);
  auto first = co_await (rx.wait() || deadline.async_wait(boost::asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(first).value_or(std::string());
  // Too slow: the job ends PowerShell and whatever it started; the reader then sees the pipe close.
  co_return std::string();
}

}  // namespace corvana::platform
