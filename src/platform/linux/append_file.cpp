#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.h"

namespace corvana::platform {
namespace {

Error os_failure(int code) { return make_error(os_error(code)); }

int fd_of(std::intptr_t native) { return static_cast<int>(native); }

}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return os_failure(errno);
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : native_(other.native_) { other.native_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(fd_of(native_));
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (native_ >= 0) ::close(fd_of(native_));
}

std::optional<char> AppendFile::last_byte() const {
  const int fd = fd_of(native_);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return std::nullopt;
  return last;
}

Status AppendFile::append(std::string_view bytes) {
  const int fd = fd_of(native_);
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  // A write of a regular file fails with EINTR only when nothing was written, so retrying it
  // cannot duplicate bytes.
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_failure(errno);
  if (static_cast<size_t>(n) == bytes.size()) return {};
  // Half a record would be read back as damage, or worse as a record that was reported lost.
  if (sized) {
    int r;
    do {
      r = ::ftruncate(fd, st.st_size);
    } while (r < 0 && errno == EINTR);
  }
  return make_error("wrote " + std::to_string(n) + " of " + std::to_string(bytes.size()) + " bytes");
}

Status AppendFile::close() {
  const int fd = fd_of(native_);
  native_ = -1;
  // On Linux the descriptor is gone after close() whatever it returns; EINTR is no failure.
  if (::close(fd) != 0 && errno != EINTR) return os_failure(errno);
  return {};
}

}  // namespace corvana::platform
