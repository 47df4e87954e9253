// How many processors this process may run on.
#pragma once

namespace corvana::platform {

// The processors in this process's affinity mask (what `taskset` or a container limits it to), or
// every online processor when the mask cannot be read. At least 1.
unsigned usable_processors();

}  // namespace corvana::platform
