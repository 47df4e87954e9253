#include "platform/child_process.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/exec_child.h"

extern char** environ;

namespace corvana::platform {

namespace {

int pidfd_open_raw(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// A descriptor at 3 or above, close-on-exec, so that the child's dup2 onto 0..2 never collides
// with a descriptor it still has to read from (the parent may run with 0..2 closed).
int lift_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return lifted;
}

// Owns a raw descriptor until released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_quietly(fd); }
  int release() { return std::exchange(fd, -1); }
};

// Reaps a child that has been sent SIGKILL, without making the caller wait: the signal usually ends
// it within microseconds, but not always at once (a driver call that does not return at once, a
// tracer that holds on to the exit), and the caller is often a runtime thread. `pidfd` (closed here)
// may be -1; `pid` is then waited for by number.
void reap_in_background(pid_t pid, int pidfd) {
  auto reap = [pid, pidfd](int options) {
    siginfo_t info{};
    int r;
    do {
      r = pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | options)
                     : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | options);
    } while (r != 0 && errno == EINTR);
    return r != 0 || info.si_pid != 0;  // reaped, or nothing left to reap
  };
  if (!reap(WNOHANG)) {
    try {
      std::thread([reap, pidfd] {
        reap(0);
        close_quietly(pidfd);
      }).detach();
      return;
    } catch (...) {
      // No thread to wait with: the child stays a zombie until this program ends.
    }
  }
  close_quietly(pidfd);
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED)
    s.code = info.si_status;
  else
    s.signal = info.si_status;
  return s;
}

std::vector<std::string> child_environment(const SpawnOptions& o) {
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    if (!o.library_dirs.empty() && name == "LD_LIBRARY_PATH") return true;
    for (const auto& [k, v] : o.env)
      if (name == k) return true;
    return false;
  };
  std::vector<std::string> out;
  std::string old_library_path;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("LD_LIBRARY_PATH=")) old_library_path = std::string(entry.substr(16));
    if (!overridden(entry)) out.emplace_back(entry);
  }
  for (const auto& [k, v] : o.env) {
    // A later entry of the same name wins, as with repeated setenv calls.
    std::erase_if(out, [&](const std::string& s) { return s.size() > k.size() && s.starts_with(k) && s[k.size()] == '='; });
    if (!o.library_dirs.empty() && k == "LD_LIBRARY_PATH") old_library_path = v;
    else out.push_back(k + "=" + v);
  }
  if (!o.library_dirs.empty()) {
    std::string value;
    for (const auto& d : o.library_dirs) {
      if (!value.empty()) value += ':';
      value += d.string();
    }
    if (!old_library_path.empty()) value += ":" + old_library_path;
    out.push_back("LD_LIBRARY_PATH=" + value);
  }
  return out;
}

// What the child reports through the close-on-exec pipe before it exits: the errno of the step
// that failed. Nothing arrives when exec succeeded.
struct ChildFailure {
  int err;
};

[[noreturn]] void child_fail(int report_fd, int err) {
  ChildFailure f{err};
  ssize_t ignored = ::write(report_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only (the parent may have other threads, whose
// locks are copied in whatever state they were).
[[noreturn]] void run_child(pid_t parent, int report_fd, int stdin_fd, int out_fd, int err_fd, const char* dir,
                            const char* program, char* const* argv, char* const* envp, long max_fd) {
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
  // The parent may have died between fork and prctl; the death signal would never come then.
  if (::getppid() != parent) ::_exit(127);

  if (::dup2(stdin_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) child_fail(report_fd, errno);
  if (dir && ::chdir(dir) != 0) child_fail(report_fd, errno);

  // Every descriptor above 2 closes at exec; the report pipe stays open until then.
  detail::prepare_for_exec(max_fd);
  ::execve(program, argv, envp);
  child_fail(report_fd, errno);
}

}  // namespace

namespace detail {

struct ProcessGroup {
  pid_t pid;
  int pidfd;

  ProcessGroup(pid_t p, int fd) : pid(p), pidfd(fd) {}
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  // The leader is reaped only here, after the last owner let go, so `pid` still names our
  // process group whenever kill() runs.
  bool kill() const { return ::killpg(pid, SIGKILL) == 0 || ::kill(pid, SIGKILL) == 0; }

  ~ProcessGroup() {
    kill();
    reap_in_background(pid, pidfd);
  }
};

bool kill(const ProcessGroup& group) { return group.kill(); }

}  // namespace detail

int ChildProcess::id() const { return group_ ? group_->pid : -1; }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() const {
  if (!group_) return make_error("no child process");
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(group_->pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return make_error(os_error_text(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  return std::optional<ExitStatus>{status_from(info)};
}

boost::asio::awaitable<Result<ExitStatus>> ChildProcess::wait() const {
  if (!group_) co_return make_error("no child process");
  // Our own descriptor: the wait stays well-defined even if the owner is destroyed meanwhile.
  int fd = ::fcntl(group_->pidfd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) co_return make_error(os_error_text(errno));
  boost::asio::posix::stream_descriptor watcher(co_await boost::asio::this_coro::executor, fd);
  co_await watcher.async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable);
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    co_return make_error(os_error_text(errno));
  if (info.si_pid == 0) co_return make_error("child reported readable but has not exited");
  co_return status_from(info);
}

boost::asio::awaitable<boost::system::result<ChildProcess, SpawnError>> spawn_child(SpawnOptions o) {
  auto fail = [](SpawnStep step, int err) { return SpawnError{step, os_error_text(err)}; };
  auto ex = co_await boost::asio::this_coro::executor;

  std::string log = o.log_path.empty() ? std::string("/dev/null") : o.log_path.string();
  Fd out(lift_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)));
  if (out.fd < 0) co_return fail(SpawnStep::create_log, errno);
  Fd err(::fcntl(out.fd, F_DUPFD_CLOEXEC, 3));
  if (err.fd < 0) co_return fail(SpawnStep::clone_log, errno);
  Fd in(lift_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (in.fd < 0) co_return fail(SpawnStep::start, errno);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) co_return fail(SpawnStep::start, errno);
  Fd report_read(lift_fd(pipe_fds[0]));
  Fd report_write(lift_fd(pipe_fds[1]));
  if (report_read.fd < 0 || report_write.fd < 0) co_return fail(SpawnStep::start, errno);

  // Everything the child touches is built before fork: it may not allocate.
  std::string program = o.program.string();
  std::vector<std::string> args_store;
  args_store.reserve(o.args.size() + 1);
  args_store.push_back(program);
  for (const auto& a : o.args) args_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child_environment(o);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir = o.working_dir.string();
  const long max_fd = detail::descriptor_limit();
  pid_t parent = ::getpid();

  // Signals stay blocked across fork so that no handler of ours runs in the child before the
  // child has reset every disposition.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0)
    run_child(parent, report_write.fd, in.fd, out.fd, err.fd, dir.empty() ? nullptr : dir.c_str(), program.c_str(),
              argv.data(), envp.data(), max_fd);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) co_return fail(SpawnStep::start, fork_errno);
  // Also from this side, so that the group exists whichever of the two runs first.
  ::setpgid(pid, pid);
  close_quietly(report_write.release());

  // From here the child is owned: however this ends (a failure, a cancelled wait, the coroutine
  // destroyed), its group is killed and the child reaped.
  const int pidfd = lift_fd(pidfd_open_raw(pid));
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    reap_in_background(pid, -1);
    co_return fail(SpawnStep::start, e);
  }
  auto group = std::make_shared<detail::ProcessGroup>(pid, pidfd);

  // The report pipe ends (EOF) when the exec succeeds, or carries the errno of the step that failed.
  // Read without blocking the thread: a busy machine may take a while to run the child that far.
  boost::asio::posix::stream_descriptor report(ex, report_read.release());
  ChildFailure failure{0};
  auto [ec, got] = co_await boost::asio::async_read(report, boost::asio::buffer(&failure, sizeof failure),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
  if (got == sizeof failure) co_return fail(SpawnStep::start, failure.err);
  if (ec && ec != boost::asio::error::eof) co_return fail(SpawnStep::start, ec.value());
  co_return ChildProcess(std::move(group));
}

namespace detail {

// On Linux the job is the child's process group itself: going, it kills the group.
struct Job {
  std::shared_ptr<ProcessGroup> group;
  explicit Job(std::shared_ptr<ProcessGroup> g) : group(std::move(g)) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { group->kill(); }
};

}  // namespace detail

std::optional<KillOnCloseJob> attach_kill_on_close_job(const ChildProcess& child) {
  if (!child.group_) return std::nullopt;
  return KillOnCloseJob(std::make_shared<detail::Job>(child.group_));
}

}  // namespace corvana::platform
