// A small reader of zip archives (stored and deflated entries, zip64 sizes), entry by entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/file.h"
#include "runtime/result.h"

namespace corvana::assets {

struct ZipEntry {
  std::string name;  // as stored, separators untouched
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_header_offset = 0;
};

// Reads one archive file. Not thread-safe. Error texts are the operating system's or the reader's own.
class ZipReader {
 public:
  // Opens the file; the error is the operating system's text.
  [[nodiscard]] static Result<ZipReader> open(const std::filesystem::path& archive);

  // Reads the central directory. Call once, before entries().
  [[nodiscard]] Status read_directory();
  [[nodiscard]] const std::vector<ZipEntry>& entries() const { return entries_; }

  // Reads the entry's local header; yields where its data starts.
  [[nodiscard]] Result<uint64_t> locate(const ZipEntry& e) const;

  // Decompresses the entry whose data starts at `data_offset`, handing the content to `sink` in
  // pieces, and checks its size and CRC-32 at the end. A sink failure ends the call with it.
  [[nodiscard]] Status extract(const ZipEntry& e, uint64_t data_offset,
                               const std::function<Status(std::span<const char>)>& sink) const;

 private:
  explicit ZipReader(platform::File file) : file_(std::move(file)) {}
  Status read_at(uint64_t offset, std::span<char> out) const;

  platform::File file_;
  uint64_t file_size_ = 0;
  std::vector<ZipEntry> entries_;
};

}  // namespace corvana::assets
