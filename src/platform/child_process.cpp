#include "platform/child_process.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <poll.h>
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

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for the numbers that are no signal
  }

  if (::dup2(stdin_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) child_fail(report_fd, errno);
  if (dir && ::chdir(dir) != 0) child_fail(report_fd, errno);

  // Every descriptor above 2 closes at exec; the report pipe stays open until then.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (long fd = 3; fd < max_fd; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(program, argv, envp);
  child_fail(report_fd, errno);
}

}  // namespace

std::string os_error_text(int errno_value) {
  char buf[256];
  const char* msg = ::strerror_r(errno_value, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errno_value) + ")";
}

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
    // SIGKILL takes effect within microseconds unless the process sleeps uninterruptibly inside
    // a driver; wait briefly here and leave a slow one to a background reaper.
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, 200) == 1) {
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
      ::close(pidfd);
      return;
    }
    int fd = pidfd;
    std::thread([fd] {
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED);
      ::close(fd);
    }).detach();
  }
};

}  // namespace detail

ChildProcess::ChildProcess(std::shared_ptr<detail::ProcessGroup> group) : group_(std::move(group)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (group_) group_->kill();
    group_ = std::move(other.group_);
  }
  return *this;
}
ChildProcess::~ChildProcess() {
  if (group_) group_->kill();
}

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

bool ChildProcess::kill() const { return group_ && group_->kill(); }

boost::system::result<ChildProcess, SpawnError> spawn_child(const SpawnOptions& o) {
  auto fail = [](SpawnStep step, int err) { return SpawnError{step, os_error_text(err)}; };

  std::string log = o.log_path.empty() ? std::string("/dev/null") : o.log_path.string();
  Fd out(lift_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)));
  if (out.fd < 0) return fail(SpawnStep::create_log, errno);
  Fd err(::fcntl(out.fd, F_DUPFD_CLOEXEC, 3));
  if (err.fd < 0) return fail(SpawnStep::clone_log, errno);
  Fd in(lift_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (in.fd < 0) return fail(SpawnStep::start, errno);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(SpawnStep::start, errno);
  Fd report_read(lift_fd(pipe_fds[0]));
  Fd report_write(lift_fd(pipe_fds[1]));
  if (report_read.fd < 0 || report_write.fd < 0) return fail(SpawnStep::start, errno);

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
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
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
  if (pid < 0) return fail(SpawnStep::start, fork_errno);
  // Also from this side, so that the group exists whichever of the two runs first.
  ::setpgid(pid, pid);
  close_quietly(report_write.release());

  ChildFailure failure{0};
  ssize_t got;
  do {
    got = ::read(report_read.fd, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(SpawnStep::start, failure.err);
  }

  int pidfd = pidfd_open_raw(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(SpawnStep::start, e);
  }
  return ChildProcess(std::make_shared<detail::ProcessGroup>(pid, lift_fd(pidfd)));
}

KillOnCloseJob::KillOnCloseJob(std::shared_ptr<detail::ProcessGroup> group) : group_(std::move(group)) {}
KillOnCloseJob::KillOnCloseJob(KillOnCloseJob&&) noexcept = default;
KillOnCloseJob& KillOnCloseJob::operator=(KillOnCloseJob&& other) noexcept {
  if (this != &other) {
    if (group_) group_->kill();
    group_ = std::move(other.group_);
  }
  return *this;
}
KillOnCloseJob::~KillOnCloseJob() {
  if (group_) group_->kill();
}

std::optional<KillOnCloseJob> attach_kill_on_close_job(const ChildProcess& child) {
  if (!child.group_) return std::nullopt;
  return KillOnCloseJob(child.group_);
}

}  // namespace corvana::platform
