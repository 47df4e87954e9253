/*
 * Counts the processors this process is allowed to run on, and falls back to the machine's count
 * when the affinity mask tells nothing.
 */
#include "platform/processors.h"

#include <bit>

#include "platform/windows/win32.h"

namespace corvana::platform {

std::uint64_t logical_processors() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

unsigned usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  // The call can succeed with a zero mask when the process spans several processor groups, so zero
  // also takes the fallback.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  const std::uint64_t all = logical_processors();
  return all > 0 ? static_cast<unsigned>(all) : 1u;
}

}  // namespace corvana::platform
