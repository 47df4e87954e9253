// Incremental SHA-256 digests through the system's cryptography (OpenSSL on Linux, BCrypt on Windows).
#pragma once

#include <memory>
#include <span>
#include <string>

namespace corvana::platform {

// One object per stream; not shared between threads.
class Sha256 {
 public:
  Sha256();  // throws when the system cannot provide the algorithm (out of memory)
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

}  // namespace corvana::platform
