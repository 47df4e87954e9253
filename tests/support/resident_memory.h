// The resident memory of the test process itself, for tests of what a long meeting gives back to the
// system (Linux only: read from /proc).
#pragma once

#include <cstddef>
#include <fstream>

#include <unistd.h>

namespace corvana::testing {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// The process's resident memory in bytes.
inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace corvana::testing
