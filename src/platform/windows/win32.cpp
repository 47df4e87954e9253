#include "platform/windows/win32.h"

#include <filesystem>

#include "platform/app_paths.h"
#include "runtime/text.h"

namespace corvana::platform::win32 {

std::wstring widen(std::string_view utf8) { return rt::path_from_text(utf8).native(); }

std::optional<std::string> narrow(std::wstring_view utf16) {
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const wchar_t unit = utf16[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return rt::path_text(std::filesystem::path(std::wstring(utf16)));
}

std::filesystem::path system32_file(std::string_view name) {
  const std::optional<std::string> root = env_text("SystemRoot");
  std::filesystem::path windows = root ? rt::path_from_text(*root) : std::filesystem::path();
  // A value that is not a full path (empty, or relative) would make the library be looked for under
  // the working folder: taken as unset.
  if (!windows.is_absolute()) windows = L"C:\\Windows";
  return windows / L"System32" / rt::path_from_text(name);
}

std::string narrow_lossy(std::wstring_view utf16) {
  std::wstring text(utf16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      text[i] = 0xFFFD;
    }
  }
  return rt::path_text(std::filesystem::path(std::move(text)));
}

}  // namespace corvana::platform::win32
