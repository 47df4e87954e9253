#include "platform/windows/process_output.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <thread>

#include "platform/windows/start_process.h"
#include "platform/windows/win32.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"

namespace corvana::platform::win32 {

namespace {

// A running program in a kill-on-close job (so ending the job ends whatever it started), suspended
// until it is in the job, its standard output a pipe read to the end on a thread of its own.
struct Query {
  Handle job;
  Handle process;
};

std::optional<Query> start_query(const std::filesystem::path& program, const std::vector<std::wstring>& args,
                                 Handle& read_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) return std::nullopt;
  read_end.reset(read_raw);
  Handle write_end(write_raw);
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);  // the child gets the write end only
  Handle null_in = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  Handle null_err = open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  if (!null_in.valid() || !null_err.valid()) return std::nullopt;

  Query q;
  q.job = kill_on_close_job();
  if (!q.job.valid()) return std::nullopt;

  PROCESS_INFORMATION pi{};
  if (start_process(program, args, {null_in.get(), write_end.get(), null_err.get()},
                    CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, {}, pi) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  q.process.reset(pi.hProcess);
  Handle thread(pi.hThread);
  if (!::AssignProcessToJobObject(q.job.get(), q.process.get())) {
    ::TerminateProcess(q.process.get(), 1);
    return std::nullopt;
  }
  ::ResumeThread(thread.get());
  return q;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> run_for_output(std::filesystem::path program,
                                                                 std::vector<std::wstring> args,
                                                                 std::chrono::milliseconds limit) {
  Handle read_end;
  auto query = start_query(program, args, read_end);
  if (!query) co_return std::nullopt;

  // The reader owns the pipe and a handle of the process: it reads to the end (the program and
  // everything in its job gone), waits for the exit, and hands over what was written.
  auto [tx, rx] = rt::make_oneshot<std::string>();
  HANDLE process = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), query->process.get(), ::GetCurrentProcess(), &process, SYNCHRONIZE, FALSE, 0);
  try {
    std::thread([pipe = std::make_shared<Handle>(std::move(read_end)),
                 exited = std::make_shared<Handle>(process), tx = std::move(tx)]() mutable {
      std::string out;
      char buffer[4096];
      DWORD got = 0;
      while (::ReadFile(pipe->get(), buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
      if (exited->valid()) ::WaitForSingleObject(exited->get(), INFINITE);
      tx.send(std::move(out));
    }).detach();
  } catch (...) {
    co_return std::nullopt;  // no thread to read with; the job closes and ends the program
  }

  // A cancelled run says so as any cancelled operation does; the job ends the program on the way out.
  auto finished = rt::with_timeout(rx.wait(), limit);
  auto got = co_await std::move(finished);
  // Too slow: the job ends the program and whatever it started; the reader then sees the pipe close.
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace corvana::platform::win32
