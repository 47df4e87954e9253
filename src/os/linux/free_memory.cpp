/*
 * Fixes glibc's mmap threshold at 65536 bytes and trims its heaps on request, discarding both
 * results.
 */
#include "os/free_memory.h"

#include <malloc.h>

namespace corvana::os {

namespace {
constexpr int kLargeBlockBytes = 64 * 1024;
}  // namespace

void return_large_blocks_at_once() noexcept { (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes); }

void return_free_memory() noexcept { (void)::malloc_trim(0); }

}  // namespace corvana::os
