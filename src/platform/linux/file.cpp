/*
 * Wraps a file descriptor for reading, writing, syncing and closing, and reports failures as errno
 * values in the system category. A File owns its descriptor: moving hands it over and leaves -1
 * behind, which the destructor and close() skip. Two free functions rename a path and flush a
 * folder.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvana::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

int fd_of(std::intptr_t native) { return static_cast<int>(native); }

}  // namespace

OsResult<File> File::open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return File(fd);
}

OsResult<File> File::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  return File(fd);
}

File::File(File&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(fd_of(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

File::~File() {
  if (native_ >= 0) ::close(fd_of(native_));
}

// May return fewer bytes than asked for; 0 means end of file, or an empty span. A call interrupted
// by a signal is repeated.
OsResult<std::size_t> File::read(std::span<char> out) {
  for (;;) {
    const ssize_t n = ::read(fd_of(native_), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// pread() leaves the file position alone, so this does not disturb a sequence of read() calls.
OsResult<std::size_t> File::read_at(std::uint64_t offset, std::span<char> out) const {
  for (;;) {
    const ssize_t n = ::pread(fd_of(native_), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

OsResult<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_of(native_), &st) != 0) return last_error();
  // fstat() succeeds on a folder too, whose st_size is no content length, so it is reported as an
  // error.
  if (S_ISDIR(st.st_mode)) return std::error_code(EISDIR, std::system_category());
  return static_cast<std::uint64_t>(st.st_size);
}

OsResult<void> File::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(native_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::error_code(EIO, std::system_category());  // no progress: never spin
    // A write may take only part: if 60 of 100 bytes are accepted, the next round offers the
    // remaining 40.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

OsResult<void> File::sync() {
  if (::fsync(fd_of(native_)) != 0) return last_error();
  return {};
}

OsResult<void> File::close() {
  // native_ is cleared before the close, so the destructor cannot close the same number again
  // after it was reused.
  const int fd = fd_of(std::exchange(native_, -1));
  // On Linux the descriptor is gone after close() whatever it returns; EINTR is no failure.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

OsResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to, std::chrono::milliseconds) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return ec;
  return {};
}

// Best effort: failures are not reported. Syncing a folder makes changes to its entries, such as a
// rename, durable.
void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace corvana::platform
