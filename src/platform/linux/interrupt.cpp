#include "platform/interrupt.h"

#include <csignal>
#include <cstdlib>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvana::platform {

// With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending the
// process.
void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

// Skips destructors, atexit handlers and stdio flushing.
void exit_process_now(int code) { std::_Exit(code); }

struct ConsoleInterrupt::Impl {
  // SIGINT stops terminating the process from construction on, not only during wait().
  explicit Impl(boost::asio::any_io_executor ex) : signals(std::move(ex), SIGINT) {}
  boost::asio::signal_set signals;
};

ConsoleInterrupt::ConsoleInterrupt(boost::asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}

ConsoleInterrupt::~ConsoleInterrupt() = default;

boost::asio::awaitable<void> ConsoleInterrupt::wait() {
  co_await impl_->signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace corvana::platform
