// Memory the C library's allocator holds free, handed back to the system.
#pragma once

namespace corvana::os {

// Gives the system back the pages the allocator keeps free for reuse: malloc_trim(0) on Linux (glibc
// keeps freed memory below its heap's top, so a peak would stay the footprint), _heapmin() on Windows
// (the C runtime's heap compacted with HeapCompact, which decommits its large free blocks). It walks
// the allocator's free lists: for after large releases, not after every free. Thread-safe.
void return_free_memory() noexcept;

}  // namespace corvana::os
