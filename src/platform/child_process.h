// Engine child processes on Linux.
//
// A child is started with fork and exec: it runs in its own process group, gets SIGKILL when the
// thread that started it ends (PR_SET_PDEATHSIG), starts with every signal at its default action
// and none blocked, reads standard input from /dev/null, writes standard output and standard error
// to one log file (truncated at each start) and inherits no other descriptor. An exec failure is
// reported by spawn_child itself, through a close-on-exec pipe, not as an early exit.
//
// Because the death signal follows the starting *thread*, start children only from long-lived
// threads (the io_context threads, the main thread), never from a short-lived helper thread.
//
// Nothing here makes the calling thread wait for the child: spawn_child awaits the exec report
// asynchronously, and the last owner kills the group and leaves the reaping to a thread of its own.
//
// The exit is observed through a pidfd without reaping, so the process (a zombie at worst) keeps
// its pid and its process group id until every owner is gone: killing the group is therefore
// always aimed at our own processes, never at a stranger that reused the number. The last owner
// (ChildProcess or KillOnCloseJob) kills the whole group with SIGKILL, then the child is reaped in
// the background.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "platform/os_error.h"  // spawn error texts are os_error_text()
#include "runtime/result.h"

namespace corvana::platform {

namespace detail {
struct ProcessGroup;  // shared by the ChildProcess and its KillOnCloseJob
}
struct KillOnCloseJob;
class ChildProcess;
std::optional<KillOnCloseJob> attach_kill_on_close_job(const ChildProcess& child);

struct SpawnOptions {
  std::filesystem::path program;              // run as given (no PATH search)
  std::vector<std::string> args;              // argv[1..]; argv[0] is `program`
  std::filesystem::path working_dir;          // empty: the parent's current folder
  std::filesystem::path log_path;             // stdout + stderr; created or truncated; empty: /dev/null
  // Set in the child's environment only (added, or replacing a variable of the same name).
  std::vector<std::pair<std::string, std::string>> env;
  // Put in front of LD_LIBRARY_PATH in the child's environment only.
  std::vector<std::filesystem::path> library_dirs;
};

// Which step of a start failed; callers turn it into their own message ("nmt log: {}", ...).
enum class SpawnStep {
  create_log,  // the log file could not be created or truncated
  clone_log,   // its descriptor could not be duplicated for standard error
  start,       // fork, pidfd or exec failed (exec failures included: missing file, not executable, ...)
};

struct SpawnError {
  SpawnStep step;
  std::string text;  // operating-system description, e.g. "No such file or directory (os error 2)"
};

struct ExitStatus {
  std::optional<int> code;    // exit code when the process exited
  std::optional<int> signal;  // signal number when a signal ended it
  [[nodiscard]] bool success() const { return code && *code == 0; }
};

// Owner of one started child. Destroying the last owner kills the child's whole process group with
// SIGKILL and returns at once; the child is reaped in the background once it has ended.
// Not thread-safe: one owner at a time, e.g. under the engine's mutex.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;  // kills and reaps the process held before
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Process id (also the process group id). Stays valid while any owner lives, exited or not.
  [[nodiscard]] int id() const;

  // Without waiting: the exit status once the child has ended, nullopt while it runs.
  // An error when the question itself fails.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait() const;

  // Waits, without blocking a thread, until the child has ended. Supports per-operation
  // cancellation. The ChildProcess must outlive the call.
  [[nodiscard]] boost::asio::awaitable<Result<ExitStatus>> wait() const;

  // Sends SIGKILL to the child's whole process group. False when nothing could be signalled
  // (the group is already gone).
  bool kill() const;

 private:
  friend boost::asio::awaitable<boost::system::result<ChildProcess, SpawnError>> spawn_child(SpawnOptions);
  friend std::optional<KillOnCloseJob> attach_kill_on_close_job(const ChildProcess& child);
  explicit ChildProcess(std::shared_ptr<detail::ProcessGroup> group);
  std::shared_ptr<detail::ProcessGroup> group_;
};

// Starts a child and waits, without blocking the thread, until it runs the program or has failed to
// (SpawnStep::start with the exec's error). The fork happens on the thread that awaits this, which
// must be long-lived (see above). A cancelled wait kills the child and reports SpawnStep::start
// "Operation canceled (os error 125)".
[[nodiscard]] boost::asio::awaitable<boost::system::result<ChildProcess, SpawnError>> spawn_child(SpawnOptions options);

// A second owner of a child's process group: destroying it kills the whole group (SIGKILL), like
// closing a kill-on-close job object. Engines keep it beside their ChildProcess; whichever of the
// two goes first ends the process.
struct KillOnCloseJob {
  KillOnCloseJob(KillOnCloseJob&&) noexcept;
  KillOnCloseJob& operator=(KillOnCloseJob&&) noexcept;
  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;
  ~KillOnCloseJob();

 private:
  friend std::optional<KillOnCloseJob> attach_kill_on_close_job(const ChildProcess& child);
  explicit KillOnCloseJob(std::shared_ptr<detail::ProcessGroup> group);
  std::shared_ptr<detail::ProcessGroup> group_;
};

// Ties the child's process group to a new KillOnCloseJob. Never fails to the caller: nullopt only
// when the child holds no process (a moved-from ChildProcess).
[[nodiscard]] std::optional<KillOnCloseJob> attach_kill_on_close_job(const ChildProcess& child);

}  // namespace corvana::platform
