#include "platform/interrupt.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/windows/win32.h"

namespace corvana::platform {

void prepare_process() {
  // The console shows the program's lines as the UTF-8 they are ("—" in the banner, Vietnamese
  // texts), not in the console's legacy code page.
  ::SetConsoleOutputCP(CP_UTF8);
}

// Ctrl+C is not built for Windows yet: the wait never completes (until cancelled), so an interrupt
// keeps the system's default and ends the process at once, without the closing line.
struct ConsoleInterrupt::Impl {
  explicit Impl(boost::asio::any_io_executor ex) : never(std::move(ex), boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer never;
};

ConsoleInterrupt::ConsoleInterrupt(boost::asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}

ConsoleInterrupt::~ConsoleInterrupt() = default;

boost::asio::awaitable<void> ConsoleInterrupt::wait() {
  co_await impl_->never.async_wait(boost::asio::use_awaitable);
}

}  // namespace corvana::platform
