// Cryptographically strong random values from the operating system.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace corvana::rt {

// Fills `out` from the operating system's generator; aborts the process if the system cannot supply bytes.
void random_bytes(std::span<unsigned char> out);

// `bytes` random bytes as lowercase hexadecimal, two digits per byte, high half first.
std::string random_hex(size_t bytes);

// `bytes` as lowercase hexadecimal, two digits per byte, high half first.
std::string lower_hex(std::span<const unsigned char> bytes);

}  // namespace corvana::rt
