#include "runtime/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace corvana::console {
namespace {

std::mutex& line_mutex() {
  static std::mutex m;
  return m;
}

void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(line_mutex());
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console is not worth failing for
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void out(std::string_view line) { write_line(STDOUT_FILENO, line); }
void err(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace corvana::console
