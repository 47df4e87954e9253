// Cryptographically strong random bytes from the operating system's generator.
#pragma once

#include <span>

namespace corvana::os {

// Fills `out` from the system's generator (getrandom on Linux, BCryptGenRandom on Windows). False
// when the system cannot supply the bytes; `out` is then not to be used. Thread-safe.
[[nodiscard]] bool system_random_bytes(std::span<unsigned char> out);

}  // namespace corvana::os
