/*
 * Checks the incremental SHA-256 against published digests, feeding each message in several piece
 * sizes to show that the result depends on the bytes alone and not on how they were split.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace corvana::platform {
namespace {

std::string digest_of(std::string_view bytes, std::size_t piece) {
  Sha256 sha;
  // The last piece may be shorter, as substr stops at the end; an empty message makes no update
  // call at all.
  for (std::size_t at = 0; at < bytes.size(); at += piece) sha.update(bytes.substr(at, piece));
  return sha.finish_hex();
}

// The test vectors of FIPS 180-2, each fed whole and in uneven pieces.
TEST(Sha256, KnownDigestsWhateverThePieces) {
  struct Case {
    std::string bytes;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 16));
    // The first size passes the message whole; 63 is one short of SHA-256's 64-byte block, so
    // pieces straddle block boundaries.
    for (std::size_t piece : {c.bytes.size() + 1, std::size_t{1}, std::size_t{63}, std::size_t{4097}}) {
      EXPECT_EQ(digest_of(c.bytes, piece), c.hex) << piece;
    }
  }
}

}  // namespace
}  // namespace corvana::platform
