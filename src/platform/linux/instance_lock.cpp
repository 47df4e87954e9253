#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/child_process.h"

namespace corvana::platform {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  // Closing the last descriptor of the open file releases the lock.
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

boost::system::result<InstanceLock, InstanceLockError> lock_instance(const std::filesystem::path& file) {
  // Read-only is enough to lock, so a lock file that is not ours to write still serves.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return InstanceLockError{InstanceLockRefusal::unavailable, os_error_text(errno)};
  // flock() locks belong to the open file, not to the process: a second open, in this process or
  // another, is refused while this one holds it, and the lock ends with the descriptor.
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int e = errno;
    ::close(fd);
    return InstanceLockError{e == EWOULDBLOCK ? InstanceLockRefusal::in_use : InstanceLockRefusal::unavailable,
                             os_error_text(e)};
  }
  return InstanceLock(fd);
}

}  // namespace corvana::platform
