/*
 * Fills the caller's buffer piece by piece from the system-preferred BCrypt generator and stops at
 * the first piece that fails.
 */
#include "os/system_random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace corvana::os {

bool system_random_bytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    // The length parameter is a 32-bit ULONG, so a larger span is filled in pieces of at most 1
    // GiB.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    out = out.subspan(chunk);
  }
  return true;
}

}  // namespace corvana::os
