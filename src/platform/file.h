// Files read and written through the operating system, failing with the system's own descriptions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include <boost/system/result.hpp>

namespace corvana::platform {

// A value, or the system's error: its message() is the system's description of it ("No such file or
// directory", "No space left on device"), the text that failure messages carry.
template <class T>
using OsResult = boost::system::result<T, std::error_code>;

// One open file, closed on destruction; never inherited by child processes. Movable; not shared
// between threads.
class File {
 public:
  // An existing file, opened for reading. A folder opens too where the system allows it (Linux); it
  // then fails at its first read and in size().
  [[nodiscard]] static OsResult<File> open_read(const std::filesystem::path& path);

  // A file opened for writing: created when missing (mode 0644 on Linux), emptied when present.
  [[nodiscard]] static OsResult<File> create(const std::filesystem::path& path);

  // Takes over an open descriptor (Linux) or HANDLE (Windows): for the platform layer's own files.
  [[nodiscard]] static File adopt(std::intptr_t native) { return File(native); }

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;  // closes the file held before
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes, ignoring a failure; call close() to learn of one

  // Reads up to out.size() bytes at the current position; 0 at the end of the file.
  [[nodiscard]] OsResult<std::size_t> read(std::span<char> out);

  // Reads up to out.size() bytes starting at `offset`, without moving the current position; 0 at or
  // past the end of the file.
  [[nodiscard]] OsResult<std::size_t> read_at(std::uint64_t offset, std::span<char> out) const;

  // The file's size in bytes. A folder fails with the system's "Is a directory" error.
  [[nodiscard]] OsResult<std::uint64_t> size() const;

  // Writes all of `bytes` at the current position.
  [[nodiscard]] OsResult<void> write_all(std::span<const char> bytes);

  // Flushes what was written through the system's caches to the disk.
  [[nodiscard]] OsResult<void> sync();

  // Closes the file and reports an error the system gives only now (a delayed write failure).
  [[nodiscard]] OsResult<void> close();

 private:
  explicit File(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = -1;  // a descriptor on Linux, a HANDLE on Windows; -1 when none
};

// Gives the file or folder `from` the name `to`, on the same volume. A file replaces a file of that
// name; a folder must not replace anything (remove the old one first). On Windows another program may
// hold a new file open for a moment (a virus scanner checks every new .exe and .dll), which makes the
// rename fail with a sharing violation or access denied: such a rename is tried again every 100 ms
// for up to `patience`, and the last failure is returned. Linux has no such hold: one attempt.
[[nodiscard]] OsResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to,
                                         std::chrono::milliseconds patience = std::chrono::seconds(5));

// Makes the folder's list of names durable, so that a file just renamed into it survives a power
// loss. Best effort: a failure is ignored. Nothing to do where the file system journals renames
// itself (Windows).
void sync_folder(const std::filesystem::path& dir);

}  // namespace corvana::platform
