// The console's interrupt (Ctrl+C), and the process-wide settings made at the entry.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvana::platform {

// Made once at the entry, before any thread starts: a write to a pipe or socket whose reader has gone
// fails with an error instead of ending the process, and the console shows the program's UTF-8 text.
// On Windows the console's earlier output code page is put back when the process exits (by returning
// from main or through exit_process_now), and libraries are loaded from the system folder only.
void prepare_process();

// Ends the process at once with `code`, as std::_Exit does (no destructors, no flushing of C streams),
// after putting back what prepare_process changed.
[[noreturn]] void exit_process_now(int code);

// Takes the console interrupt while it lives: an interrupt then completes wait() instead of ending the
// process. Before it is made and once it is destroyed, the system's default applies (the process ends
// at once). Not thread-safe: one owner.
class ConsoleInterrupt {
 public:
  explicit ConsoleInterrupt(boost::asio::any_io_executor ex);
  ConsoleInterrupt(const ConsoleInterrupt&) = delete;
  ConsoleInterrupt& operator=(const ConsoleInterrupt&) = delete;
  ~ConsoleInterrupt();

  // Completes at the next interrupt. Supports per-operation cancellation; the ConsoleInterrupt must
  // outlive the call.
  [[nodiscard]] boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvana::platform
