#include "assets/dir_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace corvana::assets {
namespace {

using platform::os_error;

Status write_fd(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error(errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Status OutputFile::write_all(std::span<const char> bytes) { return write_fd(fd_, bytes); }

Status OutputFile::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return make_error(os_error(errno));
  return {};
}

Result<DirWriter> DirWriter::open(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error(errno));
  return Result<DirWriter>(boost::system::in_place_value, DirWriter(fd));
}

DirWriter& DirWriter::operator=(DirWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DirWriter::~DirWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DirWriter> DirWriter::make_dirs(std::span<const std::string> components) const {
  int current = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return make_error(os_error(errno));
  for (const std::string& name : components) {
    if (::mkdirat(current, name.c_str(), 0755) != 0 && errno != EEXIST) {
      const int e = errno;
      ::close(current);
      return make_error(os_error(e));
    }
    // O_NOFOLLOW: a link standing where a folder should be is refused, never walked through.
    const int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    ::close(current);
    if (next < 0) return make_error(os_error(e));
    current = next;
  }
  return Result<DirWriter>(boost::system::in_place_value, DirWriter(current));
}

Result<OutputFile> DirWriter::create_file(const std::string& name, unsigned mode) const {
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return make_error(os_error(errno));
  // The creation mode only applies to new files; an emptied file keeps its old bits otherwise.
  ::fchmod(fd, mode);
  return Result<OutputFile>(boost::system::in_place_value, OutputFile(fd));
}

Status DirWriter::copy_file(const std::string& from, const std::string& to, unsigned mode) const {
  const int in = ::openat(fd_, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return make_error(os_error(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return make_error("not a regular file");
  }
  auto out = create_file(to, mode);
  if (!out) {
    ::close(in);
    return out.error();
  }
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(in);
      return make_error(os_error(e));
    }
    if (n == 0) break;
    if (auto s = out->write_all({buffer.data(), static_cast<size_t>(n)}); !s) {
      ::close(in);
      return s;
    }
  }
  ::close(in);
  return out->close();
}

std::optional<std::vector<std::string>> safe_components(std::string_view p) {
  if (p.empty()) return std::vector<std::string>{};
  if (p.front() == '/' || p.front() == '\\') return std::nullopt;
  if (p.find(':') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace corvana::assets
