#include "platform/dir_writer.h"

#include "platform/windows/win32.h"

namespace corvana::platform {
namespace {

Error os_error() { return make_error(win32::last_error().message()); }
Error os_error(DWORD code) { return make_error(std::error_code(static_cast<int>(code), std::system_category()).message()); }

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// The path in its \\?\ form, which Windows takes literally: no device names ("CON", "NUL"), no
// trimming of trailing dots and spaces, no length limit. `absolute` is already absolute.
std::wstring literal(const std::filesystem::path& absolute) {
  const std::wstring& p = absolute.native();
  if (p.starts_with(L"\\\\?\\")) return p;
  if (p.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + p.substr(2);
  return L"\\\\?\\" + p;
}

// Opens an existing entry itself, a link included (never what it points to).
HANDLE open_entry(const std::wstring& literal_path, DWORD access, DWORD share) {
  return ::CreateFileW(literal_path.c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A link (symbolic link, junction or other reparse point) where `literal_path` is to be written is
// refused rather than followed, like O_NOFOLLOW.
bool is_link(const std::wstring& literal_path) {
  const DWORD attrs = ::GetFileAttributesW(literal_path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

Result<DirWriter> DirWriter::open(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) return make_error(ec.message());
  // Held without delete sharing: the folder cannot be renamed or removed while files are made in it.
  const HANDLE h = ::CreateFileW(literal(absolute).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return os_error(ERROR_DIRECTORY);
  }
  return Result<DirWriter>(boost::system::in_place_value, DirWriter(reinterpret_cast<std::intptr_t>(h), absolute));
}

DirWriter& DirWriter::operator=(DirWriter&& o) noexcept {
  if (this != &o) {
    if (native_ != -1) ::CloseHandle(handle_of(native_));
    native_ = std::exchange(o.native_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

DirWriter::~DirWriter() {
  if (native_ != -1) ::CloseHandle(handle_of(native_));
}

Result<DirWriter> DirWriter::make_dirs(std::span<const std::string> components) const {
  std::filesystem::path path = path_;
  win32::Handle current;
  for (const std::string& name : components) {
    path /= win32::widen(name);
    const std::wstring at = literal(path);
    if (!::CreateDirectoryW(at.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return os_error();
    // A link standing where a folder should be is refused, never walked through.
    win32::Handle next(open_entry(at, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE));
    if (!next.valid()) return os_error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(next.get(), &info)) return os_error();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return os_error(ERROR_CANT_RESOLVE_FILENAME);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return os_error(ERROR_DIRECTORY);
    current = std::move(next);
  }
  if (!current.valid()) return DirWriter::open(path_);
  return Result<DirWriter>(boost::system::in_place_value,
                           DirWriter(reinterpret_cast<std::intptr_t>(current.release()), std::move(path)));
}

Result<OutputFile> DirWriter::create_file(const std::string& name, unsigned) const {
  const std::wstring at = literal(path_ / win32::widen(name));
  if (is_link(at)) return os_error(ERROR_CANT_RESOLVE_FILENAME);
  const HANDLE h = ::CreateFileW(at.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error();
  return Result<OutputFile>(boost::system::in_place_value, OutputFile(File::adopt(reinterpret_cast<std::intptr_t>(h))));
}

Status DirWriter::copy_file(const std::string& from, const std::string& to, unsigned mode) const {
  win32::Handle in_handle(open_entry(literal(path_ / win32::widen(from)), GENERIC_READ, FILE_SHARE_READ));
  if (!in_handle.valid()) return os_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(in_handle.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
    return make_error("not a regular file");
  }
  File in = File::adopt(reinterpret_cast<std::intptr_t>(in_handle.release()));
  auto out = create_file(to, mode);
  if (!out) return out.error();
  return out->copy_rest_of(in);
}

}  // namespace corvana::platform
