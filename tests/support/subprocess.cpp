/*
 * Starts a program with posix_spawn and drains its two output pipes on two threads, which split
 * the bytes into lines under one mutex. Waiters on standard output sleep on a condition variable
 * that new lines and finished streams signal. The exit code is stored by wait_exit alone, which
 * then joins the readers, so once it has returned a code no more lines arrive. The destructor
 * takes the same path after a kill.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace corvana::testing {

Subprocess::Subprocess(std::vector<std::string> argv, std::vector<std::string> env, std::string cwd) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other children started meanwhile, where a write end left
  // open would delay the reader's end of file. The dup2 actions give this child copies without the
  // flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // The program starts as from a fresh shell: with nothing open beyond standard input, output and
  // error, whatever the test runner left open in this process.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked mask and ignored signals survive an exec, so the child gets an empty mask and
  // default actions; otherwise a signal sent by a test might not reach it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  // On failure pid_ stays negative, which turns signal() and wait_exit() into no-ops. The readers
  // still start and see end of file once the write ends are closed below.
  if (posix_spawn(&pid_, av[0], &fa, &attr, av.data(), ev.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_thread_ = std::thread([this, fd = out_pipe[0]] { reader(fd, &out_); });
  err_thread_ = std::thread([this, fd = err_pipe[0]] { reader(fd, &err_); });
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void Subprocess::reader(int fd, std::vector<std::string>* lines) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read may stop inside a line: after "ab\ncd" the line "ab" is stored and "cd" waits for the
    // rest.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines->push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // A last line without a newline still counts as a line.
  if (!pending.empty()) lines->push_back(pending);
  --open_streams_;
  cv_.notify_all();
}

void Subprocess::signal(int sig) {
  if (pid_ > 0 && !exit_code_) ::kill(pid_, sig);
}

bool Subprocess::wait_for_stdout(std::string_view needle, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The end of both streams also ends the wait, so a child that dies early costs no time-out. The
  // second search, under the same lock, tells a match from that end.
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& l : out_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return open_streams_ == 0;
  }) && [&] {
    for (const auto& l : out_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }();
}

std::optional<int> Subprocess::wait_exit(std::chrono::milliseconds limit) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 stays 3; death by SIGKILL, signal 9, gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  return exit_code_;
}

std::vector<std::string> Subprocess::stdout_lines() {
  std::lock_guard lock(mu_);
  return out_;
}

std::vector<std::string> Subprocess::stderr_lines() {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<std::string> Subprocess::environment_with(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> out;
  // Overridden names are left out here and added below when they have a value, so an override
  // never stands beside the inherited entry.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!overrides.contains(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::string corvana_binary() {
  const char* dir = std::getenv("CORVANA_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/corvana";
}

}  // namespace corvana::testing
