// Memory the C library's allocator holds free, handed back to the system.
#pragma once

namespace corvana::os {

// Blocks of 64 KiB and more (audio clips, their WAV files and engine messages) come straight from the
// system and go straight back when freed, whatever sizes came before. By default glibc raises that
// threshold to the largest block freed so far; from then on such blocks come from its heaps, where the
// transcript's small allocations, which live for the whole meeting, pin them, and a meeting's footprint
// grew by kilobytes per recognised row. Linux: mallopt(M_MMAP_THRESHOLD). Windows: nothing to do (the
// system heap serves blocks above its own threshold from the system and returns them when freed).
// Call once at start, before other threads allocate.
void return_large_blocks_at_once() noexcept;

// Gives the system back the pages the allocator keeps free for reuse: malloc_trim(0) on Linux (glibc
// keeps freed memory below its heap's top, so a peak would stay the footprint), _heapmin() on Windows
// (the C runtime's heap compacted with HeapCompact, which decommits its large free blocks). It walks
// the allocator's free lists: for after large releases, not after every free. Thread-safe.
void return_free_memory() noexcept;

}  // namespace corvana::os
