// What the Windows implementations share: windows.h, text conversion and error codes.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvana::platform::win32 {

// The calling thread's last Win32 error; message() is the system's description of it.
inline std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// UTF-8 text as UTF-16 (an ill-formed sequence as U+FFFD).
std::wstring widen(std::string_view utf8);

// UTF-16 text as UTF-8; nullopt when it holds an unpaired surrogate (not valid Unicode).
std::optional<std::string> narrow(std::wstring_view utf16);

// `name` in the System32 folder of the Windows folder: the SystemRoot variable when it is set, valid
// Unicode and a full path, else "C:\Windows". Where the drivers the program asks about are installed.
std::filesystem::path system32_file(std::string_view name);

// UTF-16 text as UTF-8, an unpaired surrogate as U+FFFD.
std::string narrow_lossy(std::wstring_view utf16);

// What the system's message table (or `module`'s, when given) says of `code`, without the line
// break and full stop that end it; empty when there is no message.
std::wstring system_message(DWORD code, HMODULE module = nullptr);

// The system folder as the system itself reports it (GetSystemDirectoryW, never from a variable):
// where the system's own programs are started from by their full path, since a bare name is also
// looked for in the current folder. nullopt when it cannot be read.
std::optional<std::filesystem::path> system_directory();

// Owns a handle and closes it on destruction. For handles whose "none" is INVALID_HANDLE_VALUE or null.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  [[nodiscard]] bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace corvana::platform::win32
