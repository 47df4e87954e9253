// Archive streams: a file read through a decompressor, one block at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

#include "runtime/result.h"

namespace corvana::assets {

// A forward-only stream of bytes. Not shared between threads.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to out.size() bytes; 0 means the end. The error is the decompressor's or the
  // operating system's text.
  [[nodiscard]] virtual Result<size_t> read(std::span<char> out) = 0;
};

enum class Compression { bzip2, gzip };

// Opens `archive` for decompression. Only the first compressed stream is read; whatever follows
// its end is ignored. The error is the operating system's text.
[[nodiscard]] Result<std::unique_ptr<ByteSource>> open_compressed(const std::filesystem::path& archive, Compression kind);

}  // namespace corvana::assets
