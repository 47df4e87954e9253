// The process's standard output and standard error, written byte for byte.
#pragma once

#include <string_view>

namespace corvana::os {

enum class StdStream { out, err };

// Writes all of `bytes` to the stream unchanged (no line-ending translation), going on where the
// system wrote only part. A closed or failing stream is given up silently: the console is the place
// failures are reported to, so there is nowhere left to report its own. Thread-safe, but writes
// from several threads may interleave: callers that need whole lines serialize them.
void write_std_stream(StdStream stream, std::string_view bytes);

}  // namespace corvana::os
