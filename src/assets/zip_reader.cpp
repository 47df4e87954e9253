/*
 * Reads a Zip archive by random access: the directory at the end of the file is parsed into
 * entries_, then single entries are located and unpacked through a sink. open() only opens the
 * file and records its size, so read_directory() has to run before there are entries. locate()
 * turns an entry into the offset of its data, which extract() takes as its starting point. Every
 * read goes through read_at(), which holds it within the size recorded at opening.
 */
#include "assets/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace corvana::assets {
namespace {

// The bytes go through unsigned char first, since a negative char would spread its sign over the
// higher bits.
uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) | (static_cast<uint32_t>(u[2]) << 16) |
         (static_cast<uint32_t>(u[3]) << 24);
}
uint64_t le64(const char* p) { return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Signatures as le32 yields them: the bytes 50 4B 03 04 in the file read as 0x04034b50.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
// A 32-bit field with this value says that the real number is in the zip64 extra block.
constexpr uint32_t k32Max = 0xFFFFFFFF;

}  // namespace

Result<ZipReader> ZipReader::open(const std::filesystem::path& archive) {
  auto file = platform::File::open_read(archive);
  if (!file) return make_error(file.error().message());
  auto size = file->size();
  if (!size) return make_error(size.error().message());
  ZipReader z(std::move(*file));
  z.file_size_ = *size;
  return Result<ZipReader>(boost::system::in_place_value, std::move(z));
}

Status ZipReader::read_at(uint64_t offset, std::span<char> out) const {
  // Written as a subtraction after the first test, so that a huge offset cannot wrap around and
  // pass.
  if (offset > file_size_ || out.size() > file_size_ - offset) return make_error("unexpected end of archive");
  size_t got = 0;
  while (got < out.size()) {
    auto n = file_.read_at(offset + got, out.subspan(got));
    if (!n) return make_error(n.error().message());
    if (*n == 0) return make_error("unexpected end of archive");
    got += *n;
  }
  return {};
}

Status ZipReader::read_directory() {
  // The end record sits in the last 22 bytes plus a comment of at most 65535 bytes.
  const uint64_t tail_len = std::min<uint64_t>(file_size_, 22 + 65535);
  std::string tail(static_cast<size_t>(tail_len), '\0');
  if (auto s = read_at(file_size_ - tail_len, tail); !s) return s;
  size_t end_pos = std::string::npos;
  // Searches backwards from the last position where a whole 22-byte record fits, so the record
  // nearest the end wins. For a 100-byte tail the first i tried is 78; a tail under 22 bytes is
  // not searched.
  for (size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;) {
    if (le32(tail.data() + i) == kEndSig) {
      end_pos = i;
      break;
    }
  }
  if (end_pos == std::string::npos) return make_error("invalid Zip archive: could not find central directory end");
  const char* end = tail.data() + end_pos;
  uint64_t count = le16(end + 10);
  uint64_t dir_size = le32(end + 12);
  uint64_t dir_offset = le32(end + 16);

  const uint64_t end_abs = file_size_ - tail_len + end_pos;
  // The zip64 locator, when there is one, lies in the 20 bytes just before the end record. Failing
  // to find it is normal and keeps the 32-bit values; once found, a broken zip64 record is an
  // error.
  if (end_abs >= 20) {
    char loc[20];
    if (read_at(end_abs - 20, loc) && le32(loc) == kEnd64LocatorSig) {
      const uint64_t end64_offset = le64(loc + 8);
      char end64[56];
      if (auto s = read_at(end64_offset, end64); !s) return s;
      if (le32(end64) != kEnd64Sig) return make_error("invalid Zip archive: bad zip64 end record");
      count = le64(end64 + 32);
      dir_size = le64(end64 + 40);
      dir_offset = le64(end64 + 48);
    }
  }
  // A directory entry takes at least 46 bytes, so a dir_size of 100 allows a count of 2 at most.
  // This keeps the allocation and the reserve below in proportion to the file.
  if (dir_offset > file_size_ || dir_size > file_size_ - dir_offset || count > dir_size / 46) {
    return make_error("invalid Zip archive: central directory out of range");
  }
  std::string dir(static_cast<size_t>(dir_size), '\0');
  if (auto s = read_at(dir_offset, dir); !s) return s;

  size_t pos = 0;
  // A failure further on leaves the entries parsed so far in place, so the list is complete only
  // when the call succeeds.
  entries_.clear();
  entries_.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    if (dir.size() - pos < 46 || le32(dir.data() + pos) != kCentralSig) {
      return make_error("invalid Zip archive: bad central directory entry");
    }
    const char* h = dir.data() + pos;
    const size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    // The fixed 46 bytes were checked above, so the subtraction cannot wrap; name, extra and
    // comment must fit in the rest.
    if (dir.size() - pos - 46 < name_len + extra_len + comment_len) {
      return make_error("invalid Zip archive: bad central directory entry");
    }
    ZipEntry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.size = le32(h + 24);
    e.local_header_offset = le32(h + 42);
    e.name.assign(h + 46, name_len);
    // Zip64 sizes: only the fields that overflowed are in the extra block, in this order.
    const char* extra = h + 46 + name_len;
    for (size_t x = 0; x + 4 <= extra_len;) {
      const uint16_t id = le16(extra + x), len = le16(extra + x + 2);
      // A block claiming more than the extra area holds ends the scan without an error, and the
      // fields keep their current values.
      if (x + 4 + len > extra_len) break;
      if (id == 0x0001) {
        const char* f = extra + x + 4;
        size_t left = len;
        // Consumes eight bytes only for a field that is at its 32-bit maximum. If just the
        // compressed size overflowed, the first eight bytes of the block are that size, not the
        // uncompressed one.
        auto take = [&](uint64_t& field) {
          if (field != k32Max) return true;
          if (left < 8) return false;
          field = le64(f);
          f += 8;
          left -= 8;
          return true;
        };
        if (!take(e.size) || !take(e.compressed_size) || !take(e.local_header_offset)) {
          return make_error("invalid Zip archive: bad zip64 extra field");
        }
      }
      x += 4 + len;
    }
    entries_.push_back(std::move(e));
    pos += 46 + name_len + extra_len + comment_len;
  }
  return {};
}

Result<uint64_t> ZipReader::locate(const ZipEntry& e) const {
  char h[30];
  if (auto s = read_at(e.local_header_offset, h); !s) return s.error();
  if (le32(h) != kLocalSig) return make_error("invalid Zip archive: bad local file header");
  // The name and extra lengths come from the local header because its extra block may differ in
  // length from the directory's. With the header at 100, a name of 8 and an extra of 4, the data
  // starts at 142.
  const uint64_t start = e.local_header_offset + 30 + le16(h + 26) + le16(h + 28);
  if (start > file_size_ || e.compressed_size > file_size_ - start) {
    return make_error("invalid Zip archive: entry data out of range");
  }
  return start;
}

// The sink receives pieces before the checksum is known, so what it wrote counts as good only if
// the whole call succeeds. An error from the sink stops the extraction and is returned as it is.
Status ZipReader::extract(const ZipEntry& e, uint64_t data_offset,
                          const std::function<Status(std::span<const char>)>& sink) const {
  if ((e.flags & 0x0001) != 0) return make_error("encrypted entries are not supported");
  if (e.method != 0 && e.method != 8) return make_error("unsupported compression method " + std::to_string(e.method));

  std::vector<char> in(64 * 1024), out(64 * 1024);
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t produced = 0;
  uint64_t left = e.compressed_size;
  uint64_t offset = data_offset;
  auto deliver = [&](std::span<const char> piece) -> Status {
    produced += piece.size();
    // Tested before the sink is called, so the sink never gets more than e.size bytes, however far
    // the compressed data would expand.
    if (produced > e.size) return make_error("entry is larger than its stated size");
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    return sink(piece);
  };

  if (e.method == 0) {
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
      if (auto s = read_at(offset, {in.data(), n}); !s) return s;
      if (auto s = deliver({in.data(), n}); !s) return s;
      offset += n;
      left -= n;
    }
  } else {
    // Negative window bits select raw deflate, as Zip entries carry no zlib header or trailer.
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return make_error("zlib initialisation failed");
    // Releases the inflate state on each of the early returns below; it is declared only after
    // initialisation succeeded.
    struct End {
      z_stream& z;
      ~End() { inflateEnd(&z); }
    } end{z};
    bool done = false;
    while (!done) {
      // Refilled only when zlib has used up the last block, because next_in still points into `in`
      // until then.
      if (z.avail_in == 0 && left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
        if (auto s = read_at(offset, {in.data(), n}); !s) return s;
        offset += n;
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done = true;
      } else if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0) {
        return make_error("corrupt deflate stream: unexpected end");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return make_error(std::string("corrupt deflate stream") + (z.msg != nullptr ? std::string(": ") + z.msg : ""));
      }
      // Also runs in the round that ended the stream, which may have produced the last bytes.
      const size_t n = out.size() - z.avail_out;
      if (n > 0) {
        if (auto s = deliver({out.data(), n}); !s) return s;
      }
    }
  }
  // Catches stored data shorter than stated and deflate streams that end early; the opposite case
  // was stopped in deliver.
  if (produced != e.size) return make_error("entry is smaller than its stated size");
  if (static_cast<uint32_t>(crc) != e.crc32) return make_error("invalid checksum");
  return {};
}

}  // namespace corvana::assets
