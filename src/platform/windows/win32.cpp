/*
 * Converts text between UTF-8 and UTF-16 by way of filesystem paths, and asks the system for its
 * folders and error messages. The strict conversion checks for unpaired surrogates first and then
 * shares the lossy one.
 */
#include "platform/windows/win32.h"

#include <filesystem>
#include <vector>

#include "platform/app_paths.h"
#include "runtime/text.h"

namespace corvana::platform::win32 {

std::wstring widen(std::string_view utf8) { return rt::path_from_text(utf8).native(); }

std::optional<std::string> narrow(std::wstring_view utf16) {
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const wchar_t unit = utf16[i];
    // A high surrogate followed by a low one is skipped as a pair: D83D DE00 passes, while DE00
    // alone, or D83D as the last unit, reaches the branch that gives nullopt.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return narrow_lossy(utf16);  // nothing to replace
}

std::filesystem::path system32_file(std::string_view name) {
  const std::optional<std::string> root = env_text("SystemRoot");
  std::filesystem::path windows = root ? rt::path_from_text(*root) : std::filesystem::path();
  // A value that is not a full path (empty, or relative) would make the library be looked for under
  // the working folder: taken as unset.
  if (!windows.is_absolute()) windows = L"C:\\Windows";
  return windows / L"System32" / rt::path_from_text(name);
}

std::wstring system_message(DWORD code, HMODULE module) {
  wchar_t* buffer = nullptr;
  // Inserts are ignored because no arguments are passed for placeholders such as %1. With a module
  // given, its table is searched before the system's.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer here, hence the cast;
  // LocalFree releases it after the copy.
  const DWORD n = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message(buffer != nullptr ? buffer : L"", buffer != nullptr ? n : 0);
  if (buffer != nullptr) ::LocalFree(buffer);
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                              message.back() == L'.')) {
    message.pop_back();
  }
  return message;
}

std::optional<std::filesystem::path> system_directory() {
  std::vector<wchar_t> system(MAX_PATH);
  const UINT n = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  // On success n leaves out the closing NUL; when the buffer is too small it is the size needed,
  // so n >= size means nothing usable was written.
  if (n == 0 || n >= system.size()) return std::nullopt;
  return std::filesystem::path(std::wstring(system.data(), n));
}

std::string narrow_lossy(std::wstring_view utf16) {
  return rt::path_text(std::filesystem::path(std::wstring(utf16)));  // unpaired surrogates as U+FFFD
}

}  // namespace corvana::platform::win32
