// What identifies one version of a file on disk without reading it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvana::platform {

// The size, the file's number on its device, and its modification and change times. Any write,
// truncation or replacement of the file changes at least one of them. The change time is set by
// the system on every change and cannot be set back by a user (unlike the modification time);
// only a change within the same tick of the file-system clock as the previous one can leave it as
// it was.
struct FileIdentity {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the regular file at `path` (links followed); nullopt when there is none or it
// cannot be had. Blocking, cheap (one status call); thread-safe.
[[nodiscard]] std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace corvana::platform
