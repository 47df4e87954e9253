/*
 * Gives free heap memory back through the C runtime's _heapmin and ignores its result; the other
 * hook does nothing here.
 */
#include "os/free_memory.h"

#include <malloc.h>

namespace corvana::os {

void return_large_blocks_at_once() noexcept {}

void return_free_memory() noexcept { (void)::_heapmin(); }

}  // namespace corvana::os
