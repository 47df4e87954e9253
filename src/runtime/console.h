// Console lines. Each call writes one whole line (the text plus a line feed) with a single
// write, so lines from different threads never interleave. Progress and "ready" lines go to
// standard output, failures, fallbacks and restarts to standard error.
#pragma once

#include <string_view>

namespace corvana::console {

void out(std::string_view line);
void err(std::string_view line);

}  // namespace corvana::console
