#include "platform/interrupt.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <variant>

#include "platform/windows/win32.h"
#include "runtime/channel.h"

namespace corvana::platform {

void prepare_process() {
  // The console shows the program's lines as the UTF-8 they are ("—" in the banner, Vietnamese
  // texts), not in the console's legacy code page.
  ::SetConsoleOutputCP(CP_UTF8);
}

// Windows calls console handlers on a thread of its own; the handler hands the interrupt to the
// runtime through a channel, whose senders may be used from any thread.
struct ConsoleInterrupt::Impl {
  Impl() : channel(rt::make_channel<std::monostate>(1)) {}
  std::pair<rt::ChannelSender<std::monostate>, rt::ChannelReceiver<std::monostate>> channel;
};

namespace {

std::mutex owner_mutex;
rt::ChannelSender<std::monostate>* owner = nullptr;  // the living ConsoleInterrupt's, under owner_mutex

BOOL WINAPI on_console_event(DWORD event) {
  // Ctrl+Break, closing the console, logging off and shutting down keep the system's default.
  if (event != CTRL_C_EVENT) return FALSE;
  std::lock_guard lock(owner_mutex);
  if (!owner) return FALSE;
  // A second press before the first was taken changes nothing: one is queued already.
  (void)owner->try_send(std::monostate{});
  return TRUE;
}

}  // namespace

ConsoleInterrupt::ConsoleInterrupt(boost::asio::any_io_executor) : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(owner_mutex);
    owner = &impl_->channel.first;
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

ConsoleInterrupt::~ConsoleInterrupt() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  std::lock_guard lock(owner_mutex);
  if (owner == &impl_->channel.first) owner = nullptr;
}

boost::asio::awaitable<void> ConsoleInterrupt::wait() {
  // The sender lives as long as this object, so the wait ends only with an interrupt (or a cancel).
  (void)co_await impl_->channel.second.recv();
}

}  // namespace corvana::platform
