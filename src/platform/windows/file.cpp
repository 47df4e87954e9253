/*
 * Wraps a Windows file handle, stored as an integer with -1 for none, in an owner that passes it
 * on when moved and closes it at the end. Sequential reads and writes advance the handle's own
 * file pointer, while a read at an offset puts that pointer back. System failures come back as
 * error codes. Data that must reach the disk has to be synced before closing, since closing gives
 * the handle up. Renaming works on paths alone and needs no open file.
 */
#include "platform/file.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/windows/win32.h"

namespace corvana::platform {
namespace {

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// Reads and writes go in pieces a DWORD can count.
constexpr std::size_t kMaxIo = 1u << 30;

}  // namespace

OsResult<File> File::open_read(const std::filesystem::path& path) {
  // Others may go on reading, writing, renaming and deleting the file, as on Linux.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::last_error();
  return File(reinterpret_cast<std::intptr_t>(h));
}

OsResult<File> File::create(const std::filesystem::path& path) {
  // An existing file is emptied here. Write sharing is left out, so while this handle is open
  // nobody else can open the file for writing.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::last_error();
  return File(reinterpret_cast<std::intptr_t>(h));
}

File::File(File&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) ::CloseHandle(handle_of(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

File::~File() {
  if (native_ != -1) ::CloseHandle(handle_of(native_));
}

OsResult<std::size_t> File::read(std::span<char> out) {
  DWORD n = 0;
  // The limit is applied before the cast: a 4 GiB span would otherwise become 0 and look like the
  // end of the file. Callers may therefore get fewer bytes than they asked for.
  const DWORD want = static_cast<DWORD>(std::min(out.size(), kMaxIo));
  if (!::ReadFile(handle_of(native_), out.data(), want, &n, nullptr)) return win32::last_error();
  return static_cast<std::size_t>(n);
}

OsResult<std::size_t> File::read_at(std::uint64_t offset, std::span<char> out) const {
  const HANDLE h = handle_of(native_);
  // A read at an offset moves the file pointer of a synchronous handle too (unlike pread): it is
  // put back afterwards, so read() goes on where it was.
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(h, LARGE_INTEGER{}, &position, FILE_CURRENT)) return win32::last_error();
  OVERLAPPED at{};
  // The offset travels as two halves: 0x100000002 gives Offset 2 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min(out.size(), kMaxIo));
  const bool read = ::ReadFile(h, out.data(), want, &n, &at);
  // Taken at once, because the pointer call below may overwrite the thread's last error.
  const DWORD error = read ? ERROR_SUCCESS : ::GetLastError();
  ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
  // Reading at or past the end is no error, only nothing read.
  if (!read && error != ERROR_HANDLE_EOF) return std::error_code(static_cast<int>(error), std::system_category());
  return static_cast<std::size_t>(read ? n : 0);
}

OsResult<std::uint64_t> File::size() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_of(native_), &info)) return win32::last_error();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::error_code(ERROR_DIRECTORY, std::system_category());
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

OsResult<void> File::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxIo));
    if (!::WriteFile(handle_of(native_), bytes.data(), chunk, &n, nullptr)) return win32::last_error();
    if (n == 0) return std::error_code(ERROR_WRITE_FAULT, std::system_category());  // no progress: never spin
    // A write may take only part of the chunk, so the loop goes on with the rest; after an error,
    // earlier pieces stay written.
    bytes = bytes.subspan(n);
  }
  return {};
}

OsResult<void> File::sync() {
  if (!::FlushFileBuffers(handle_of(native_))) return win32::last_error();
  return {};
}

OsResult<void> File::close() {
  // The member is cleared before the close, so even a failed close is not tried again by the
  // destructor, and a second call succeeds without doing anything.
  const std::intptr_t native = std::exchange(native_, -1);
  if (native != -1 && !::CloseHandle(handle_of(native))) return win32::last_error();
  return {};
}

OsResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::chrono::milliseconds patience) {
  const DWORD attributes = ::GetFileAttributesW(from.c_str());
  const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Windows cannot replace a folder through this flag, so a folder moves only to a name not yet
  // taken. If the attributes cannot be read, the move itself reports the error.
  const DWORD flags = folder ? 0 : MOVEFILE_REPLACE_EXISTING;
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return {};
    const DWORD e = ::GetLastError();
    const bool held = e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION;
    // The deadline is checked after an attempt, so zero patience still gives one try. With 250 ms,
    // tries fall at about 0, 100, 200 and 300 ms, and the last one's error is returned.
    if (!held || std::chrono::steady_clock::now() >= give_up) return std::error_code(static_cast<int>(e), std::system_category());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// NTFS journals its own metadata: a rename is durable once it returns.
void sync_folder(const std::filesystem::path&) {}

}  // namespace corvana::platform
