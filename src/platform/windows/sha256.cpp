#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "runtime/random.h"

namespace corvana::platform {

namespace {

// The system's SHA-256 provider, opened once and kept for the life of the process: opening it is
// the costly step, and a provider handle may make hashes on any thread.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return provider;
}

}  // namespace

struct Sha256::Ctx {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Ctx() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  const BCRYPT_ALG_HANDLE provider = sha256_provider();
  if (provider == nullptr || !BCRYPT_SUCCESS(::BCryptCreateHash(provider, &ctx_->hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::runtime_error("SHA-256 context unavailable");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    ::BCryptHashData(ctx_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
    bytes = bytes.subspan(chunk);
  }
}

std::string Sha256::finish_hex() {
  unsigned char digest[32] = {};
  ::BCryptFinishHash(ctx_->hash, digest, sizeof digest, 0);
  return rt::lower_hex(digest);
}

}  // namespace corvana::platform
