#include "platform/interrupt.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <mutex>
#include <variant>

#include <delayimp.h>

#include "platform/windows/win32.h"
#include "runtime/channel.h"

namespace {

// The system DLLs linked for loading on first use (cmake/windows_deps.cmake) come from System32 and
// nowhere else: not from the program's folder, where anybody may have left a DLL of the same name.
// Called by the C runtime's delay-load helper before it loads one.
FARPROC WINAPI load_from_system_folder(unsigned reason, PDelayLoadInfo info) {
  if (reason != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  const std::wstring name = corvana::platform::win32::widen(info->szDll);
  return reinterpret_cast<FARPROC>(::LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

// The console's output code page before prepare_process; 0 when there was no console.
UINT g_console_code_page = 0;

void restore_console_code_page() {
  if (g_console_code_page != 0) ::SetConsoleOutputCP(g_console_code_page);
}

}  // namespace

// The delay-load helper's notification hook, under the name it looks for. Set at link time, so it is
// in force before any code runs.
PfnDliHook __pfnDliNotifyHook2 = load_from_system_folder;

namespace corvana::platform {

void prepare_process() {
  // Any library loaded by name from here on comes from System32 only.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The console shows the program's lines as the UTF-8 they are ("—" in the banner, Vietnamese
  // texts), not in the console's legacy code page. The console outlives the program (a command
  // prompt goes on using it), so its code page is put back on the way out.
  g_console_code_page = ::GetConsoleOutputCP();
  ::SetConsoleOutputCP(CP_UTF8);
  std::atexit(restore_console_code_page);
}

void exit_process_now(int code) {
  restore_console_code_page();
  std::_Exit(code);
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
