#include "runtime/memory.h"

#include <atomic>

#include "os/free_memory.h"

namespace corvana::rt {

namespace {
std::atomic<std::size_t> released_since_return{0};
}  // namespace

void released_memory(std::size_t bytes) noexcept {
  if (released_since_return.fetch_add(bytes) + bytes < kReturnAfterBytes) return;
  // Of threads that cross the mark together, the one that takes the count does the return.
  if (released_since_return.exchange(0) < kReturnAfterBytes) return;
  os::return_free_memory();
}

}  // namespace corvana::rt
