// SHA-256 digests of pinned files.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/sha256.h"

namespace corvana::assets {

using platform::Sha256;

// True when both are 64 characters long and equal, A-F and a-f counting as the same.
[[nodiscard]] bool digest_matches(std::string_view computed_hex, std::string_view expected_hex);

// True only when `expected_hex` has exactly 64 characters, the file can be read to its end and its
// digest matches (ignoring ASCII case). Every other outcome, a read error included, is false.
// Reads the file once in 64 KiB blocks through one buffer.
[[nodiscard]] bool verify_file_sha256(const std::filesystem::path& path, std::string_view expected_hex);

}  // namespace corvana::assets
