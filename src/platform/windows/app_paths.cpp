#include "platform/app_paths.h"

#include <vector>

#include "platform/windows/win32.h"

namespace corvana::platform {
namespace {

// The variable's UTF-16 value; nullopt when unset.
std::optional<std::wstring> env_wide(const char* name) {
  const std::wstring wname = win32::widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      // An empty value also returns 0, without an error.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(n);  // n counts the terminating null when the buffer was too small
  }
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  auto value = env_wide(name);
  if (!value) return std::nullopt;
  return win32::narrow(*value);
}

std::optional<std::filesystem::path> local_app_data_dir() {
  auto value = env_wide("LOCALAPPDATA");
  // Only a value that is valid Unicode counts, as for every variable read as text.
  if (!value || !win32::narrow(*value)) return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace corvana::platform
