#include "platform/append_file.h"

#include <string>

#include "platform/windows/win32.h"

namespace corvana::platform {
namespace {

Error os_error() { return make_error(win32::last_error().message()); }

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

HANDLE open_for_append(const std::filesystem::path& path, DWORD access) {
  // Other processes may read, write, rename and delete the file meanwhile, as on Linux.
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // Writing data (not only appending) is asked for so that a write cut short can be taken back.
  constexpr DWORD kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  HANDLE h = open_for_append(path, kWrite | FILE_READ_DATA);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) h = open_for_append(path, kWrite);
  if (h == INVALID_HANDLE_VALUE) return os_error();
  return AppendFile(reinterpret_cast<std::intptr_t>(h));
}

AppendFile::AppendFile(AppendFile&& other) noexcept : native_(other.native_) { other.native_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) ::CloseHandle(handle_of(native_));
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (native_ != -1) ::CloseHandle(handle_of(native_));
}

std::optional<char> AppendFile::last_byte() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(native_), &size) || size.QuadPart <= 0) return std::nullopt;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(size.QuadPart - 1);
  at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
  char last = 0;
  DWORD n = 0;
  if (!::ReadFile(handle_of(native_), &last, 1, &n, &at) || n != 1) return std::nullopt;
  return last;
}

Status AppendFile::append(std::string_view bytes) {
  const HANDLE h = handle_of(native_);
  LARGE_INTEGER size{};
  const bool sized = ::GetFileSizeEx(h, &size) != 0;
  // The offset 0xFFFFFFFF:0xFFFFFFFF writes at the end of the file as one operation, whoever else
  // appends meanwhile, like O_APPEND.
  OVERLAPPED at_end{};
  at_end.Offset = 0xFFFFFFFF;
  at_end.OffsetHigh = 0xFFFFFFFF;
  DWORD n = 0;
  if (bytes.size() > 0xFFFFFFFFu) return make_error("wrote 0 of " + std::to_string(bytes.size()) + " bytes");
  if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, &at_end)) return os_error();
  if (n == bytes.size()) return {};
  // Half a record would be read back as damage, or worse as a record that was reported lost.
  if (sized) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile = size;
    ::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end);
  }
  return make_error("wrote " + std::to_string(n) + " of " + std::to_string(bytes.size()) + " bytes");
}

Status AppendFile::close() {
  const std::intptr_t native = native_;
  native_ = -1;
  if (native != -1 && !::CloseHandle(handle_of(native))) return os_error();
  return {};
}

}  // namespace corvana::platform
