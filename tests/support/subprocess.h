// Runs a program as a child for tests, collecting its standard output and error line by line.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <condition_variable>
#include <vector>

namespace corvana::testing {

class Subprocess {
 public:
  // Starts `argv[0]` with `argv` and exactly `env` as its environment ("NAME=value" entries), in `cwd`
  // when not empty. The child gets /dev/null as standard input, the two collecting pipes as standard
  // output and error, and no other descriptor.
  Subprocess(std::vector<std::string> argv, std::vector<std::string> env, std::string cwd = {});
  ~Subprocess();  // kills the child if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig);

  // Waits until a line of standard output containing `needle` has arrived; false on time-out or exit.
  bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the exit; the exit code, or 128+signal when killed, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::vector<std::string> stdout_lines();
  std::vector<std::string> stderr_lines();

  // The current environment with `overrides` applied (value nullopt removes the variable).
  static std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& overrides);

 private:
  void reader(int fd, std::vector<std::string>* lines);

  int pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_, err_;
  int open_streams_ = 2;
  std::thread out_thread_, err_thread_;
  std::optional<int> exit_code_;
};

// The corvana executable of this build (CORVANA_BUILD_DIR/corvana).
std::string corvana_binary();

}  // namespace corvana::testing
