/*
 * Writes through the unbuffered write call, advancing past whatever part was accepted.
 */
#include "os/std_streams.h"

#include <unistd.h>

#include <cerrno>

namespace corvana::os {

void write_std_stream(StdStream stream, std::string_view bytes) {
  const int fd = stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are retried.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace corvana::os
