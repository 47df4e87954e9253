#include "platform/child_path.h"

#include <cwctype>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/windows/win32.h"

// Engines are started in their own folder and given their model as a path relative to it: the
// runtimes and the models lie under one data folder, so the relative form is short and holds only
// the file names we chose, whatever the user's folder is called. When there is no shared part (two
// drives), the short (8.3) name keeps characters the engine's narrow C runtime could not open away
// from the command line where the file system offers one.

namespace corvana::platform {

namespace {

constexpr DWORD kShortNameBuffer = 1024;

// The final path of an existing file or folder as the file system names it, in the "\\?\" form;
// nullopt when it cannot be opened or named.
std::optional<std::wstring> final_path(const std::filesystem::path& p) {
  win32::Handle h(::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(n + 1);
  }
}

bool is_separator(wchar_t c, bool verbatim) { return c == L'\\' || (!verbatim && c == L'/'); }

enum class PrefixKind { none, verbatim_unc, verbatim_disk, verbatim, device, unc, disk };

struct Components {
  PrefixKind kind = PrefixKind::none;
  std::wstring prefix;  // the drive letter (upper case) or the server and share / name
  bool root = false;
  std::vector<std::wstring> names;
};

// The next name after `pos` up to a separator (or the end).
std::wstring_view next_part(std::wstring_view s, std::size_t& pos, bool verbatim) {
  const std::size_t start = pos;
  while (pos < s.size() && !is_separator(s[pos], verbatim)) ++pos;
  return s.substr(start, pos - start);
}

// A path split as Windows reads it: prefix (drive, share, "\\?\" forms), root, then the names.
Components split(std::wstring_view s) {
  Components c;
  std::size_t pos = 0;
  auto take_server_share = [&](bool verbatim) {
    std::wstring server(next_part(s, pos, verbatim));
    if (pos < s.size()) ++pos;
    std::wstring share(next_part(s, pos, verbatim));
    c.prefix = server + L"\\" + share;
  };
  const bool verbatim = s.starts_with(L"\\\\?\\");
  if (verbatim) {
    pos = 4;
    if (s.substr(pos).starts_with(L"UNC\\")) {
      pos += 4;
      c.kind = PrefixKind::verbatim_unc;
      take_server_share(true);
    } else if (s.size() >= pos + 2 && std::iswalpha(s[pos]) && s[pos + 1] == L':') {
      c.kind = PrefixKind::verbatim_disk;
      c.prefix = std::wstring(1, static_cast<wchar_t>(std::towupper(s[pos])));
      pos += 2;
    } else {
      c.kind = PrefixKind::verbatim;
      c.prefix = std::wstring(next_part(s, pos, true));
    }
  } else if (s.starts_with(L"\\\\.\\") || s.starts_with(L"//./")) {
    pos = 4;
    c.kind = PrefixKind::device;
    c.prefix = std::wstring(next_part(s, pos, false));
  } else if (s.size() >= 2 && is_separator(s[0], false) && is_separator(s[1], false)) {
    pos = 2;
    c.kind = PrefixKind::unc;
    take_server_share(false);
  } else if (s.size() >= 2 && std::iswalpha(s[0]) && s[1] == L':') {
    c.kind = PrefixKind::disk;
    c.prefix = std::wstring(1, static_cast<wchar_t>(std::towupper(s[0])));
    pos = 2;
  }
  if (pos < s.size() && is_separator(s[pos], verbatim)) c.root = true;
  while (pos < s.size()) {
    if (is_separator(s[pos], verbatim)) {
      ++pos;
      continue;
    }
    std::wstring_view name = next_part(s, pos, verbatim);
    if (name == L"." && !verbatim && !(c.names.empty() && !c.root && c.kind == PrefixKind::none)) continue;
    c.names.emplace_back(name);
  }
  return c;
}

}  // namespace

std::string child_path_arg(const std::filesystem::path& working_dir, const std::filesystem::path& target) {
  const std::wstring dir = final_path(working_dir).value_or(working_dir.native());
  const std::wstring tgt = final_path(target).value_or(target.native());
  const Components a = split(dir);
  const Components b = split(tgt);

  // Components in order: the prefix (if any), the root (if any), then the names. `names` counts the
  // shared names; the result is how many components are shared in all.
  std::size_t names = 0;
  const std::size_t shared = [&]() -> std::size_t {
    std::size_t count = 0;
    if (a.kind != PrefixKind::none || b.kind != PrefixKind::none) {
      if (a.kind != b.kind || a.prefix != b.prefix) return count;
      ++count;
    }
    if (a.root || b.root) {
      if (a.root != b.root) return count;
      ++count;
    }
    while (names < a.names.size() && names < b.names.size() && a.names[names] == b.names[names]) ++names;
    return count + names;
  }();
  if (shared > 0) {
    std::wstring out;
    auto add = [&out](const std::wstring& part) {
      if (!out.empty()) out += L'\\';
      out += part;
    };
    for (std::size_t i = names; i < a.names.size(); ++i) add(L"..");
    for (std::size_t i = names; i < b.names.size(); ++i) add(b.names[i]);
    return win32::narrow_lossy(out);
  }

  std::vector<wchar_t> buffer(kShortNameBuffer);
  const DWORD n = ::GetShortPathNameW(tgt.c_str(), buffer.data(), kShortNameBuffer);
  if (n >= 1 && n < kShortNameBuffer) return win32::narrow_lossy({buffer.data(), n});
  return win32::narrow_lossy(tgt);
}

}  // namespace corvana::platform
