#include "platform/child_process.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <string_view>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/windows/start_process.h"
#include "platform/windows/win32.h"

namespace corvana::platform {

namespace {

using win32::Handle;

SpawnError fail(SpawnStep step, DWORD err) { return SpawnError{step, os_error_text(static_cast<int>(err))}; }

// Environment variable names compare without regard to case on Windows.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// The name of an environment block entry. Entries such as "=C:=C:\\work" (the current folder per drive)
// begin with "=", which belongs to their name.
std::wstring_view entry_name(std::wstring_view entry) {
  const std::size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

// The parent's environment with the options' variables set and the library folders in front of PATH,
// as a block of NUL-terminated entries ending with an empty one.
std::wstring child_environment(const SpawnOptions& o) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) entries.emplace_back(e);
    ::FreeEnvironmentStringsW(block);
  }
  auto set = [&entries](std::wstring_view name, const std::wstring& value) {
    std::erase_if(entries, [&](const std::wstring& e) { return same_name(entry_name(e), name); });
    entries.push_back(std::wstring(name) + L"=" + value);
  };
  for (const auto& [k, v] : o.env) set(win32::widen(k), win32::widen(v));
  if (!o.library_dirs.empty()) {
    std::wstring value;
    for (const auto& d : o.library_dirs) value += d.native() + L";";
    for (const auto& e : entries) {
      if (same_name(entry_name(e), L"PATH")) value += e.substr(5);
    }
    if (value.ends_with(L';')) value.pop_back();
    set(L"PATH", value);
  }
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  if (entries.empty()) out += L'\0';
  out += L'\0';
  return out;
}

bool is_batch_file(const std::filesystem::path& program) {
  std::wstring ext = program.extension().native();
  for (auto& c : ext) c = static_cast<wchar_t>(std::towlower(c));
  return ext == L".bat" || ext == L".cmd";
}

// An inheritable handle for the child: the log file (created or truncated) or the null device.
ExitStatus status_of(HANDLE process) {
  DWORD code = 0;
  ExitStatus s;
  if (::GetExitCodeProcess(process, &code)) s.code = static_cast<int>(code);
  return s;
}

}  // namespace

namespace detail {

// The started process. Its handle keeps the process id from being given to another process until
// every owner has let go.
struct ProcessGroup {
  Handle process;
  DWORD pid;
  // The kill-on-close job the process was started in, until attach_kill_on_close_job takes it.
  Handle job;
  bool kill() const {
    if (::TerminateProcess(process.get(), 1)) return true;
    // Terminating a process that has already ended fails; it is ended all the same.
    return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
  }
};

// A kill-on-close job object: closing its handle ends every process in it.
struct Job {
  Handle job;
};

bool kill(const ProcessGroup& group) { return group.kill(); }

}  // namespace detail

int ChildProcess::id() const { return group_ ? static_cast<int>(group_->pid) : -1; }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() const {
  if (!group_) return make_error("no child process");
  switch (::WaitForSingleObject(group_->process.get(), 0)) {
    case WAIT_OBJECT_0: return std::optional<ExitStatus>{status_of(group_->process.get())};
    case WAIT_TIMEOUT: return std::optional<ExitStatus>{};
    default: return make_error(os_error_text(static_cast<int>(::GetLastError())));
  }
}

boost::asio::awaitable<Result<ExitStatus>> ChildProcess::wait() const {
  if (!group_) co_return make_error("no child process");
  // Our own handle: the wait stays well-defined even if the owner is destroyed meanwhile.
  HANDLE own = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), group_->process.get(), ::GetCurrentProcess(), &own,
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
    co_return make_error(os_error_text(static_cast<int>(::GetLastError())));
  }
  boost::asio::windows::object_handle watcher(co_await boost::asio::this_coro::executor, own);
  // Asio's wait on a handle does not take a cancellation slot of its own: a cancellation of this
  // operation (a lost race, a caller's time-out) cancels the wait here, which is safe from any thread.
  auto slot = (co_await boost::asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) slot.assign([&watcher](boost::asio::cancellation_type) { watcher.cancel(); });
  boost::system::error_code ec;
  co_await watcher.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (slot.is_connected()) slot.clear();
  if (ec) throw boost::system::system_error(ec);
  co_return status_of(watcher.native_handle());
}

boost::asio::awaitable<boost::system::result<ChildProcess, SpawnError>> spawn_child(SpawnOptions o) {
  Handle out = o.log_path.empty() ? win32::open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING)
                                  : win32::open_inheritable(o.log_path, GENERIC_WRITE, CREATE_ALWAYS);
  if (!out.valid()) co_return fail(SpawnStep::create_log, ::GetLastError());
  // A second handle of the same open file: both streams share one position, so their lines interleave
  // as written instead of overwriting each other.
  HANDLE err_raw = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), out.get(), ::GetCurrentProcess(), &err_raw, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    co_return fail(SpawnStep::clone_log, ::GetLastError());
  }
  Handle err(err_raw);
  // Standard input reads nothing: the child's own console is hidden, so nobody could type into it,
  // and the program's own input (a pipe, a file) is not the engine's to read.
  Handle in = win32::open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  if (!in.valid()) co_return fail(SpawnStep::start, ::GetLastError());

  if (is_batch_file(o.program)) co_return SpawnError{SpawnStep::start, "a batch file is not started as a child"};
  std::vector<std::wstring> args;
  args.reserve(o.args.size());
  for (const auto& a : o.args) {
    if (a.find('\0') != std::string::npos) co_return SpawnError{SpawnStep::start, "an argument holds a NUL character"};
    args.push_back(win32::widen(a));
  }
  std::wstring environment = child_environment(o);
  // The child starts suspended and runs only once it is in its kill-on-close job, so that neither it
  // nor anything it starts can outlive this program, even if this program ends right after the start.
  // A job that cannot be made or given the process leaves it to run without one.
  Handle job = win32::kill_on_close_job();
  PROCESS_INFORMATION pi{};
  if (DWORD e = win32::start_process(o.program, args, {in.get(), out.get(), err.get()}, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                                     environment.data(), o.working_dir, pi)) {
    co_return fail(SpawnStep::start, e);
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (job.valid() && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    co_return fail(SpawnStep::start, e);
  }
  // This program's copies of the log handles close here: the child holds its own.
  co_return ChildProcess(std::make_shared<detail::ProcessGroup>(
      detail::ProcessGroup{std::move(process), pi.dwProcessId, std::move(job)}));
}

std::optional<KillOnCloseJob> attach_kill_on_close_job(const ChildProcess& child) {
  // The job the child was started in, handed over once; none when it runs without one.
  if (!child.group_ || !child.group_->job.valid()) return std::nullopt;
  return KillOnCloseJob(std::make_shared<detail::Job>(detail::Job{std::move(child.group_->job)}));
}

}  // namespace corvana::platform
