// Engine child processes: started without a window of their own, standard output and standard error
// to one log file (truncated at each start), standard input reading nothing, no other handle or
// descriptor inherited. A start failure (missing file, not executable, ...) is reported by
// spawn_child itself, not as an early exit. Each owner ends the process when it goes.
//
// Linux: fork and exec. The child runs in its own process group, gets SIGKILL when the thread that
// started it ends (PR_SET_PDEATHSIG) and starts with every signal at its default action; standard
// input is /dev/null. Because the death signal follows the starting *thread*, start children only from
// long-lived threads (the io_context threads, the main thread), never from a short-lived helper thread.
// The exit is observed through a pidfd without reaping, so the process (a zombie at worst) keeps its
// pid and its process group id until every owner is gone: killing the group is therefore always aimed
// at our own processes, never at a stranger that reused the number. The last owner kills the whole
// group with SIGKILL, then the child is reaped in the background.
//
// Windows: CreateProcessW with CREATE_NO_WINDOW; the two log handles and a handle to NUL for standard
// input are the only handles the child inherits (an explicit handle list), and the command line is
// quoted so that the child's C runtime splits it back into exactly these arguments. The process handle
// held by the owners keeps the process id from being reused. The child is started suspended, put into a
// kill-on-close job object and only then resumed, so it never runs outside the job. Dropping a
// ChildProcess terminates that process; closing its KillOnCloseJob (that job) ends the process and
// whatever it started. When this program ends, however it ends, Windows closes the job and the child
// ends.
//
// Nothing here makes the calling thread wait for the child.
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
struct ProcessGroup;  // the started process (Linux: its process group), shared by its owners
struct Job;           // what a KillOnCloseJob holds (Linux: the same group; Windows: the job object)
// Kills the started process (each system's own way); see ChildProcess::kill.
bool kill(const ProcessGroup& group);
}
struct KillOnCloseJob;
class ChildProcess;
std::optional<KillOnCloseJob> attach_kill_on_close_job(const ChildProcess& child);

struct SpawnOptions {
  std::filesystem::path program;              // run as given (no PATH search)
  std::vector<std::string> args;              // argv[1..] (UTF-8); argv[0] is `program`
  std::filesystem::path working_dir;          // empty: the parent's current folder
  std::filesystem::path log_path;             // stdout + stderr; created or truncated; empty: the null device
  // Set in the child's environment only (added, or replacing a variable of the same name).
  std::vector<std::pair<std::string, std::string>> env;
  // Put in front of the library search path in the child's environment only (LD_LIBRARY_PATH on
  // Linux; PATH on Windows, where the dynamic libraries an engine loads are searched).
  std::vector<std::filesystem::path> library_dirs;
};

// Which step of a start failed; callers turn it into their own message ("nmt log: {}", ...).
enum class SpawnStep {
  create_log,  // the log file could not be created or truncated
  clone_log,   // its descriptor could not be duplicated for standard error
  start,       // the process could not be started (missing file, not executable, ...)
};

struct SpawnError {
  SpawnStep step;
  std::string text;  // operating-system description, e.g. "No such file or directory (os error 2)"
};

struct ExitStatus {
  std::optional<int> code;    // exit code when the process exited (Windows: always, a kill included)
  std::optional<int> signal;  // signal number when a signal ended it (Linux only)
  [[nodiscard]] bool success() const { return code && *code == 0; }
};

// Owner of one started child. Destroying it kills the child (Linux: its whole process group, with
// SIGKILL; Windows: the process) and returns at once; on Linux the child is reaped in the background
// once it has ended.
// Not thread-safe: one owner at a time, e.g. under the engine's mutex.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;  // kills and reaps the process held before
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Process id (on Linux also the process group id); -1 for a moved-from owner. Stays valid (not
  // reused by another process) while any owner lives, exited or not.
  [[nodiscard]] int id() const;

  // Without waiting: the exit status once the child has ended, nullopt while it runs.
  // An error when the question itself fails.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait() const;

  // Waits, without blocking a thread, until the child has ended. Supports per-operation
  // cancellation. The ChildProcess must outlive the call.
  [[nodiscard]] boost::asio::awaitable<Result<ExitStatus>> wait() const;

  // Kills the child (Linux: SIGKILL to its whole process group; Windows: the process is terminated
  // with exit code 1). True when the kill was delivered or the process had already ended while still
  // held; false when the owner holds nothing or the kill failed.
  bool kill() const;

 private:
  friend boost::asio::awaitable<boost::system::result<ChildProcess, SpawnError>> spawn_child(SpawnOptions);
  friend std::optional<KillOnCloseJob> attach_kill_on_close_job(const ChildProcess& child);
  explicit ChildProcess(std::shared_ptr<detail::ProcessGroup> group);
  std::shared_ptr<detail::ProcessGroup> group_;
};

// Starts a child and waits, without blocking the thread, until it runs the program or has failed to
// (SpawnStep::start with the system's error). Linux: the fork happens on the thread that awaits this,
// which must be long-lived (see above); a cancelled wait kills the child and reports SpawnStep::start
// "Operation canceled (os error 125)". Windows: CreateProcessW reports the outcome at once; an
// argument holding a NUL character, or a batch file as the program (its arguments would go through
// the command interpreter's own parsing), is refused with SpawnStep::start before anything starts.
[[nodiscard]] boost::asio::awaitable<boost::system::result<ChildProcess, SpawnError>> spawn_child(SpawnOptions options);

// A second owner that ends the child when it goes: on Windows a kill-on-close job object holding the
// process (and whatever the process starts after joining it); on Linux the child's process group,
// killed with SIGKILL. Engines keep it beside their ChildProcess; whichever of the two goes first
// ends the process.
struct KillOnCloseJob {
  KillOnCloseJob(KillOnCloseJob&&) noexcept;
  KillOnCloseJob& operator=(KillOnCloseJob&&) noexcept;
  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;
  ~KillOnCloseJob();

 private:
  friend std::optional<KillOnCloseJob> attach_kill_on_close_job(const ChildProcess& child);
  explicit KillOnCloseJob(std::shared_ptr<detail::Job> job);
  std::shared_ptr<detail::Job> job_;
};

// Ties the child to a KillOnCloseJob. Never fails to the caller. nullopt when the child holds no
// process (a moved-from ChildProcess); on Windows, where this hands over the job the child was started
// in, also when the job object could not be made, set up or given the process (the child then runs
// without one, and no job handle is left open) and when it was handed over already.
[[nodiscard]] std::optional<KillOnCloseJob> attach_kill_on_close_job(const ChildProcess& child);

}  // namespace corvana::platform
