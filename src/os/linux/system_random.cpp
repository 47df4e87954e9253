/*
 * Fills the buffer from the kernel's getrandom, continuing after short reads and signals.
 */
#include "os/system_random.h"

#include <sys/random.h>

#include <cerrno>

namespace corvana::os {

bool system_random_bytes(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The buffer may be partly filled here.
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace corvana::os
