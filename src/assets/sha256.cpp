/*
 * Hashes a file in blocks and compares the hexadecimal digest with the expected one. A failed
 * open, a failed read, a digest of the wrong length and a plain mismatch all come back as the same
 * false.
 */
#include "assets/sha256.h"

#include <vector>

#include "platform/file.h"

namespace corvana::assets {

bool digest_matches(std::string_view computed_hex, std::string_view expected_hex) {
  if (computed_hex.size() != 64 || expected_hex.size() != 64) return false;
  for (size_t i = 0; i < 64; ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(computed_hex[i]) != lower(expected_hex[i])) return false;
  }
  return true;
}

bool verify_file_sha256(const std::filesystem::path& path, std::string_view expected_hex) {
  if (expected_hex.size() != 64) return false;
  auto file = platform::File::open_read(path);
  if (!file) return false;
  std::vector<char> buffer(64 * 1024);
  Sha256 sha;
  // Cleared by a read error, so that the digest of a partly read file is never compared; a
  // zero-byte read is the normal end.
  bool ok = true;
  for (;;) {
    auto n = file->read(buffer);
    if (!n) {
      ok = false;
      break;
    }
    if (*n == 0) break;
    sha.update({buffer.data(), *n});
  }
  return ok && digest_matches(sha.finish_hex(), expected_hex);
}

}  // namespace corvana::assets
