// SHA-256 digests of pinned files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corvana::assets {

// Incremental SHA-256. One object per stream; not shared between threads.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const char> bytes);
  // The digest as 64 lower-case hexadecimal digits. Call once; the object is spent afterwards.
  [[nodiscard]] std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// True when both are 64 characters long and equal, A-F and a-f counting as the same.
[[nodiscard]] bool digest_matches(std::string_view computed_hex, std::string_view expected_hex);

// True only when `expected_hex` has exactly 64 characters, the file can be read to its end and its
// digest matches (ignoring ASCII case). Every other outcome, a read error included, is false.
// Reads the file once in 64 KiB blocks through one buffer.
[[nodiscard]] bool verify_file_sha256(const std::filesystem::path& path, std::string_view expected_hex);

}  // namespace corvana::assets
