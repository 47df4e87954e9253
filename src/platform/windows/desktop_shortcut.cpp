#include "platform/desktop_shortcut.h"

#include <vector>

#include "platform/windows/win32.h"

namespace corvana::platform {

Result<std::filesystem::path> running_executable() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return make_error(win32::last_error().message());
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);  // cut short: the path is longer than the buffer
  }
}

// The Shell link shortcuts are not built for Windows yet.
Result<ShortcutFolders> user_shortcut_folders() {
  return make_error("desktop shortcut: not built for Windows yet");
}

Status write_desktop_shortcuts(const std::filesystem::path&, const ShortcutFolders&) {
  return make_error("desktop shortcut: not built for Windows yet");
}

}  // namespace corvana::platform
