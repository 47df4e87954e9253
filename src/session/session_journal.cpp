#include "session/session_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "runtime/console.h"

namespace corvana::session {
namespace {

constexpr size_t kReadBufferBytes = 8192;

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// True when the file holds bytes and the last one is not a line feed. A file that cannot be read back
// (opened write-only) counts as properly ended.
bool ends_in_torn_line(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 && last != '\n';
}

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

void append_session_line(const std::filesystem::path& path, const SubtitleRow& row) {
  // A spare line feed in front, sent only when the file ends in a torn line.
  std::string line;
  line.reserve(512);
  line.push_back('\n');
  append_row_json(line, row);
  line.push_back('\n');

  int raw_fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (raw_fd < 0 && errno == EACCES) raw_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (raw_fd < 0) return;
  Fd fd(raw_fd);

  std::string_view out(line);
  if (!ends_in_torn_line(fd.get())) out.remove_prefix(1);

  // One write: with O_APPEND the whole line lands at the end in one piece. A write of a regular file
  // fails with EINTR only when nothing was written, so retrying it cannot duplicate bytes.
  ssize_t n;
  do {
    n = ::write(fd.get(), out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    console::err("[session] Journal write failed: " + errno_text(errno) + " (" + path.string() + ")");
  } else if (static_cast<size_t>(n) != out.size()) {
    console::err("[session] Journal write failed: wrote " + std::to_string(n) + " of " + std::to_string(out.size()) +
                 " bytes (" + path.string() + ")");
  }
}

bool read_journal_lines(const std::filesystem::path& path, const std::function<void(std::string_view)>& on_line) {
  const int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw_fd < 0) return false;
  Fd fd(raw_fd);

  const auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  };

  char buffer[kReadBufferBytes];
  std::string pending;  // the start of a line that runs past the end of the buffer
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // a read error ends the reading; the partial line is dropped
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n', start)) {
      if (pending.empty()) {
        emit(chunk.substr(start, lf - start));
      } else {
        pending.append(chunk.substr(start, lf - start));
        emit(pending);
        pending.clear();
      }
      start = lf + 1;
    }
    pending.append(chunk.substr(start));
  }
  if (!pending.empty()) emit(pending);
  return true;
}

}  // namespace corvana::session
