/*
 * Creates folders, writes files and copies files beneath one directory that is held open as a
 * descriptor. Names are resolved with the *at() calls against that descriptor, so the work stays
 * in the same directory even if its path is renamed meanwhile; the stored path only travels along
 * with it. Each object owns its descriptor, and -1 marks one that has been moved from.
 */
#include "platform/dir_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace corvana::platform {
namespace {

int fd_of(std::intptr_t native) { return static_cast<int>(native); }

}  // namespace

Result<DirWriter> DirWriter::open(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error(errno));
  return Result<DirWriter>(boost::system::in_place_value, DirWriter(fd, dir));
}

DirWriter& DirWriter::operator=(DirWriter&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, since overwriting native_ would leak it.
    if (native_ >= 0) ::close(fd_of(native_));
    native_ = std::exchange(o.native_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

DirWriter::~DirWriter() {
  if (native_ >= 0) ::close(fd_of(native_));
}

Result<DirWriter> DirWriter::make_dirs(std::span<const std::string> components) const {
  // Works on a duplicate, because the loop closes each level once the next is open and this
  // object's own descriptor must survive. With no components the duplicate itself is returned, for
  // the same folder.
  int current = ::fcntl(fd_of(native_), F_DUPFD_CLOEXEC, 0);
  if (current < 0) return make_error(os_error(errno));
  std::filesystem::path path = path_;
  for (const std::string& name : components) {
    // EEXIST passes here even if the name belongs to a plain file; O_DIRECTORY in the openat()
    // below then refuses it.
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
    path /= name;
  }
  return Result<DirWriter>(boost::system::in_place_value, DirWriter(current, std::move(path)));
}

Result<OutputFile> DirWriter::create_file(const std::string& name, unsigned mode) const {
  const int fd = ::openat(fd_of(native_), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return make_error(os_error(errno));
  // The creation mode only applies to new files; an emptied file keeps its old bits otherwise.
  ::fchmod(fd, mode);
  return Result<OutputFile>(boost::system::in_place_value, OutputFile(File::adopt(fd)));
}

Status DirWriter::copy_file(const std::string& from, const std::string& to, unsigned mode) const {
  const int in_fd = ::openat(fd_of(native_), from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in_fd < 0) return make_error(os_error(errno));
  File in = File::adopt(in_fd);
  struct stat st {};
  // The check precedes create_file(), so a source that is a folder or device leaves the target
  // untouched.
  if (::fstat(in_fd, &st) != 0 || !S_ISREG(st.st_mode)) return make_error("not a regular file");
  auto out = create_file(to, mode);
  if (!out) return out.error();
  return out->copy_rest_of(in);
}

}  // namespace corvana::platform
