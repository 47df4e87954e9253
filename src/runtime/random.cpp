/*
 * random_hex chains the other two functions: random_bytes fills a buffer, lower_hex turns it into
 * text twice as long as the byte count asked for.
 */
#include "runtime/random.h"

#include <cstdlib>
#include <vector>

#include "os/system_random.h"

namespace corvana::rt {

void random_bytes(std::span<unsigned char> out) {
  if (!os::system_random_bytes(out)) std::abort();  // no safe fallback for tokens and nonces
}

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  random_bytes(raw);
  return lower_hex(raw);
}

std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high half indexes first, so 0xA7 becomes "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace corvana::rt
