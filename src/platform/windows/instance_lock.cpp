#include "platform/instance_lock.h"

#include <utility>

#include "platform/os_error.h"
#include "platform/windows/win32.h"

namespace corvana::platform {
namespace {

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) ::CloseHandle(handle_of(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  // Closing the handle releases the lock.
  if (native_ != -1) ::CloseHandle(handle_of(native_));
}

boost::system::result<InstanceLock, InstanceLockError> lock_instance(const std::filesystem::path& file) {
  // Read access is enough to lock, so a lock file that is not ours to write still serves. Sharing
  // everything: the lock, not the open, is what keeps a second program out.
  win32::Handle h(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    return InstanceLockError{InstanceLockRefusal::unavailable, os_error_text(static_cast<int>(::GetLastError()))};
  }
  // Byte-range locks belong to the handle: a second open, in this process or another, is refused
  // while this one holds the lock, and the lock ends with the handle.
  OVERLAPPED first_byte{};
  if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte)) {
    const DWORD e = ::GetLastError();
    return InstanceLockError{e == ERROR_LOCK_VIOLATION ? InstanceLockRefusal::in_use : InstanceLockRefusal::unavailable,
                             os_error_text(static_cast<int>(e))};
  }
  return InstanceLock(reinterpret_cast<std::intptr_t>(h.release()));
}

}  // namespace corvana::platform
