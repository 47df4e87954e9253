// Large releases of memory reach the system, so a long meeting's footprint falls back after a peak (a
// page that lagged and left, one huge message) instead of staying at it.
#pragma once

#include <cstddef>

namespace corvana::rt {

// Call after freeing about `bytes`. Once the releases reported since the last return add up to
// kReturnAfterBytes, the allocator's free memory is handed back to the system (os::return_free_memory)
// on the calling thread. Thread-safe; costs an atomic add otherwise.
void released_memory(std::size_t bytes) noexcept;

inline constexpr std::size_t kReturnAfterBytes = 8u << 20;

}  // namespace corvana::rt
