// The process entry and the start-up sequence.
#pragma once

#include <string>
#include <vector>

namespace corvana {

// Builds the runtime (one worker thread per logical processor), runs the start-up sequence and serving
// to completion, shuts the runtime down and returns the exit code.
int run_main(std::vector<std::string> args);

}  // namespace corvana
