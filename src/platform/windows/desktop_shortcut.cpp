#include "platform/desktop_shortcut.h"

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "platform/windows/com.h"
#include "platform/windows/win32.h"
#include "runtime/random.h"
#include "runtime/text.h"

namespace corvana::platform {
namespace fs = std::filesystem;
namespace {

constexpr const wchar_t* kFileName = L"Corvana.lnk";
constexpr const wchar_t* kDescription = L"Corvana - Phien dich cuoc hop AI";

std::string hresult_text(HRESULT hr) { return os_error(static_cast<int>(hr)); }

using win32::Com;

Result<fs::path> known_folder(REFKNOWNFOLDERID id) {
  win32::TaskMem<wchar_t> path;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path.p);
  if (FAILED(hr)) return make_error(hresult_text(hr));
  return Result<fs::path>(boost::system::in_place_value, fs::path(path.p));
}

// Saves the link to `program` as `dir`/Corvana.lnk through a temporary file in the same folder, so a
// reader never sees half a file and the last writer wins. Runs on a thread that has COM.
Status save_link(const fs::path& program, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error(ec.message());

  Com<IShellLinkW> link;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void());
  if (FAILED(hr)) return make_error(hresult_text(hr));
  // Every value goes in as it is: the Shell stores paths, not a script that would have to quote them.
  const std::wstring exe = program.native();
  const std::wstring folder = program.parent_path().native();
  if (FAILED(hr = link->SetPath(exe.c_str())) || FAILED(hr = link->SetArguments(L"")) ||
      FAILED(hr = link->SetWorkingDirectory(folder.c_str())) || FAILED(hr = link->SetIconLocation(exe.c_str(), 0)) ||
      FAILED(hr = link->SetDescription(kDescription))) {
    return make_error(hresult_text(hr));
  }
  Com<IPersistFile> file;
  if (FAILED(hr = link->QueryInterface(IID_IPersistFile, file.put_void()))) return make_error(hresult_text(hr));

  const fs::path target = dir / kFileName;
  const fs::path temp = dir / (L"." + std::wstring(kFileName) + L"." + rt::path_from_text(rt::random_hex(6)).native() + L".tmp");
  if (FAILED(hr = file->Save(temp.c_str(), TRUE))) {
    ::DeleteFileW(temp.c_str());
    return make_error(hresult_text(hr));
  }
  if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD e = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    return make_error(os_error(static_cast<int>(e)));
  }
  return {};
}

}  // namespace

Result<fs::path> running_executable() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return make_error(win32::last_error().message());
    if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);  // cut short: the path is longer than the buffer
  }
}

Result<ShortcutFolders> user_shortcut_folders() {
  auto programs = known_folder(FOLDERID_Programs);
  if (!programs) return programs.error();
  auto desktop = known_folder(FOLDERID_Desktop);
  if (!desktop) return desktop.error();
  return ShortcutFolders{std::move(*programs), std::move(*desktop)};
}

Status write_desktop_shortcuts(const fs::path& program, const ShortcutFolders& folders) {
  // The Shell's objects want a thread whose COM apartment is known; the caller's thread may be a
  // runtime thread with its own, so the work gets a thread of its own, joined before returning.
  Status result;
  std::thread worker([&] {
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(init)) {
      result = make_error(hresult_text(init));
      return;
    }
    result = save_link(program, folders.desktop);
    if (result) result = save_link(program, folders.applications);
    ::CoUninitialize();
  });
  worker.join();
  return result;
}

}  // namespace corvana::platform
