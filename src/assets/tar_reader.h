// A small streaming reader of tar archives (ustar, GNU and pax forms).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "assets/byte_source.h"
#include "runtime/result.h"

namespace corvana::assets {

struct TarEntry {
  // The type flag: '0' regular file (a zero byte reads as '0'), '5' directory, '1' hard link,
  // '2' symbolic link, 'g' global extended header, and whatever else the archive holds.
  // Long-name records ('L', 'K') and per-file extended headers ('x') are applied to the entry they
  // describe and never returned.
  char type = '0';
  std::string path;  // as the archive names it, with long names and pax paths applied
  std::string link;  // link target of '1' and '2' entries
  uint64_t size = 0; // content bytes that follow the header
  uint32_t mode = 0; // permission bits
};

// Reads entries in archive order from `source`, which must outlive the reader. Not thread-safe.
// Error texts are the reader's own ("archive header checksum mismatch", ...) or the source's.
class TarReader {
 public:
  explicit TarReader(ByteSource& source) : source_(source) {}

  // The next entry, nullopt at the end of the archive (a zero block, or the end of the stream at
  // an entry boundary). What is left of the previous entry's content is skipped.
  [[nodiscard]] Result<std::optional<TarEntry>> next();

  // Reads the current entry's content; 0 at its end.
  [[nodiscard]] Result<size_t> read(std::span<char> out);

 private:
  Result<bool> read_exact(std::span<char> out, bool eof_allowed);
  Status skip(uint64_t bytes);
  Result<std::string> read_small_content(uint64_t size);

  ByteSource& source_;
  uint64_t left_ = 0;     // content bytes of the current entry not yet read
  uint64_t padding_ = 0;  // bytes after the content up to the next 512-byte boundary
  bool ended_ = false;
};

}  // namespace corvana::assets
