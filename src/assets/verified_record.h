// Remembers which files in the assets folder were proven, so that a later start need not read
// hundreds of megabytes again to trust them.
//
// Beside a verified file lies a small record (its name with ".verified" appended) holding the
// digest it was proven to have and the file's identity at that moment: size, file number, and
// modification and change times (platform/file_identity.h). The file is trusted without reading it
// only while its identity is exactly the recorded one and the recorded digest is the pinned one;
// any other outcome means reading and hashing it again. A change that leaves the file's identity
// as it was (one made within the same tick of the file system's clock as the previous change) is
// not seen.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvana::assets {

[[nodiscard]] std::filesystem::path verified_record_path(const std::filesystem::path& file);

// True when `file` is a regular file whose digest equals `expected_sha256` (64 hexadecimal digits,
// either case): by its record when the record matches, else by hashing it, after which the record
// is written (only when the file did not change while it was read). Blocking.
[[nodiscard]] bool verify_in_place(const std::filesystem::path& file, std::string_view expected_sha256);

// Records that `file`, as it is now, has the digest `sha256`: called right after the bytes that
// were hashed took the file's name. Failures are ignored: the next start hashes the file again.
void remember_verified(const std::filesystem::path& file, std::string_view sha256);

}  // namespace corvana::assets
