#include "platform/file_identity.h"

#include "platform/windows/win32.h"

namespace corvana::platform {
namespace {

// A FILETIME-style count of 100 ns ticks, split like a timespec (the epoch does not matter here:
// identities are only compared with each other).
void split_ticks(LARGE_INTEGER ticks, std::int64_t& sec, std::int64_t& nsec) {
  sec = ticks.QuadPart / 10'000'000;
  nsec = (ticks.QuadPart % 10'000'000) * 100;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  // Only attributes are read, and the file stays free for everyone else meanwhile.
  win32::Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(h.get(), &info) ||
      !::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return std::nullopt;
  FileIdentity id;
  id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  split_ticks(basic.LastWriteTime, id.mtime_sec, id.mtime_nsec);
  split_ticks(basic.ChangeTime, id.ctime_sec, id.ctime_nsec);
  return id;
}

}  // namespace corvana::platform
