// One running program per data folder: an exclusive lock on a file in the folder, held while the
// program runs. Two programs on one folder would download into the same temporary files and
// corrupt each other's downloads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/system/result.hpp>

namespace corvana::platform {

struct InstanceLockError;
class InstanceLock;
[[nodiscard]] boost::system::result<InstanceLock, InstanceLockError> lock_instance(const std::filesystem::path& file);

// Holds the lock until destroyed (or until the process ends, when the system releases it). The file
// stays in place: removing it at the end could let two later programs, one holding the old file
// open and one creating a new file of that name, each take a lock of their own. The descriptor (or
// handle) is never inherited, so no child process keeps the lock after this program has ended.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  friend boost::system::result<InstanceLock, InstanceLockError> lock_instance(const std::filesystem::path& file);
  explicit InstanceLock(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = -1;  // a descriptor on Linux, a HANDLE on Windows; -1 when none
};

enum class InstanceLockRefusal {
  in_use,       // another open of the file holds the lock: another program runs on the folder
  unavailable,  // the file cannot be opened or locked at all (missing or read-only folder, ...)
};

struct InstanceLockError {
  InstanceLockRefusal why;
  std::string text;  // operating-system description, e.g. "No such file or directory (os error 2)"
};

// Creates `file` when missing and takes the lock without waiting. Thread-safe; a second call in the
// same process on the same file is refused with in_use while the first lock lives.
[[nodiscard]] boost::system::result<InstanceLock, InstanceLockError> lock_instance(const std::filesystem::path& file);

}  // namespace corvana::platform
