/*
 * Walks a tar stream strictly forward, one 512-byte header at a time, and hands out each entry's
 * metadata and then its content. next() first discards what read() left of the previous entry,
 * then gathers long-name and extended records until it meets the header they describe. The
 * counters left_ and padding_ carry the position between the two calls, so content must be read
 * before the following next(). Errors leave the source wherever it stopped, and nothing rewinds
 * it.
 */
#include "assets/tar_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace corvana::assets {
namespace {

constexpr size_t kBlock = 512;
// Long names and extended headers are read whole; anything larger is not a name.
constexpr uint64_t kMaxMetaBytes = 1 << 20;

// A field filled to its last byte has no terminating zero, so the length is capped at n.
std::string field_text(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Octal digits padded with spaces or zero bytes, or the base-256 form (high bit of the first byte).
std::optional<uint64_t> parse_number(const char* p, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (n > 0 && (u[0] & 0x80) != 0) {
    if ((u[0] & 0x40) != 0) return std::nullopt;  // negative
    // The first byte gives only its low six bits, the top two being marker and sign; a field
    // ending in bytes 01 00 after a first byte of 80 and zeros is 256.
    uint64_t v = u[0] & 0x3F;
    for (size_t i = 1; i < n; ++i) {
      if (v > (UINT64_MAX >> 8)) return std::nullopt;
      v = (v << 8) | u[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Checked before the shift, because a further octal digit would push the top three bits out.
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | static_cast<uint64_t>(p[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  }
  // A field of nothing but spaces and zero bytes reads as 0 and is not an error.
  return any ? v : 0;
}

bool checksum_ok(const char* h) {
  const auto stored = parse_number(h + 148, 8);
  if (!stored) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    // The writer sums the header with its eight checksum bytes taken as spaces, so the same is
    // done here whatever they hold now.
    const bool in_field = i >= 148 && i < 156;
    const unsigned char c = in_field ? ' ' : static_cast<unsigned char>(h[i]);
    unsigned_sum += c;
    signed_sum += in_field ? ' ' : static_cast<signed char>(h[i]);
  }
  // Some old writers summed signed bytes.
  return *stored == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum;
}

struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::string> link;
  std::optional<uint64_t> size;
};

// Records "LEN KEY=VALUE\n"; LEN counts the whole record.
Result<PaxValues> parse_pax(std::string_view data) {
  PaxValues out;
  while (!data.empty()) {
    const size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0) return make_error("malformed pax extended header");
    uint64_t len = 0;
    for (char c : data.substr(0, space)) {
      // The limit is tested before each multiplication, so a long run of digits is refused before
      // len can overflow.
      if (c < '0' || c > '9' || len > kMaxMetaBytes) return make_error("malformed pax extended header");
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    // The record must have room for its own length digits, the space and the line feed, and must
    // end inside the data; the subtraction below relies on this.
    if (len <= space + 1 || len > data.size() || data[len - 1] != '\n') {
      return make_error("malformed pax extended header");
    }
    // For "12 path=a/b\n" the space is at 2 and len is 12, so 12 - 2 - 2 = 8 characters remain:
    // "path=a/b".
    const std::string_view record = data.substr(space + 1, len - space - 2);
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos) return make_error("malformed pax extended header");
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "linkpath") {
      out.link = std::string(value);
    } else if (key == "size") {
      uint64_t v = 0;
      if (value.empty()) return make_error("malformed pax size");
      for (char c : value) {
        // Any v up to (UINT64_MAX - 9) / 10 can take one more digit, even a 9, without wrapping.
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return make_error("malformed pax size");
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      out.size = v;
    }
    // Unknown keys are passed over; a key that occurs twice keeps its last value.
    data.remove_prefix(len);
  }
  return out;
}

// The outer remainder turns a full block into none: size 700 gives 512 - 188 = 324, while size
// 1024 gives 0.
uint64_t padding_for(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

}  // namespace

// Fills `out` completely, looping over short reads. False means the stream ended before the first
// byte, which only callers passing eof_allowed can get; an end after some bytes is always an
// error.
Result<bool> TarReader::read_exact(std::span<char> out, bool eof_allowed) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = source_.read(out.subspan(got));
    if (!n) return n.error();
    if (*n == 0) {
      if (got == 0 && eof_allowed) return false;
      return make_error("unexpected end of archive");
    }
    got += *n;
  }
  return true;
}

Status TarReader::skip(uint64_t bytes) {
  std::array<char, 16 * 1024> scratch;
  while (bytes > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, scratch.size()));
    auto r = read_exact({scratch.data(), n}, false);
    if (!r) return r.error();
    bytes -= n;
  }
  return {};
}

Result<std::string> TarReader::read_small_content(uint64_t size) {
  // Checked before allocating, since the size comes straight from the archive.
  if (size > kMaxMetaBytes) return make_error("extended header too large");
  std::string data(static_cast<size_t>(size), '\0');
  auto r = read_exact({data.data(), data.size()}, false);
  if (!r) return r.error();
  if (auto s = skip(padding_for(size)); !s) return s.error();
  return Result<std::string>(boost::system::in_place_value, std::move(data));
}

Result<std::optional<TarEntry>> TarReader::next() {
  using Out = Result<std::optional<TarEntry>>;
  if (ended_) return Out(boost::system::in_place_value, std::nullopt);
  if (auto s = skip(left_ + padding_); !s) return s.error();
  left_ = padding_ = 0;

  // Kept outside the loop because several such records may precede one entry; they last for this
  // call only and so never reach a later entry.
  std::optional<std::string> long_name, long_link;
  PaxValues pax;
  for (;;) {
    std::array<char, kBlock> h;
    auto got = read_exact(h, true);
    if (!got) return got.error();
    const bool all_zero = *got && std::all_of(h.begin(), h.end(), [](char c) { return c == 0; });
    if (!*got || all_zero) {
      // The end: a zero block (its twin is not needed), or the stream ended at an entry boundary.
      ended_ = true;
      // Names or sizes were announced but the entry they belong to never came, so the archive was
      // cut short.
      if (long_name || long_link || pax.path || pax.link || pax.size) return make_error("unexpected end of archive");
      return Out(boost::system::in_place_value, std::nullopt);
    }
    if (!checksum_ok(h.data())) return make_error("archive header checksum mismatch");
    const auto size = parse_number(h.data() + 124, 12);
    const auto mode = parse_number(h.data() + 100, 8);
    if (!size || !mode) return make_error("invalid number in archive header");
    const char type = h[156] == '\0' ? '0' : h[156];

    if (type == 'L' || type == 'K' || type == 'x') {
      auto data = read_small_content(*size);
      if (!data) return data.error();
      if (type == 'x') {
        auto values = parse_pax(*data);
        if (!values) return values.error();
        if (values->path) pax.path = values->path;
        if (values->link) pax.link = values->link;
        if (values->size) pax.size = values->size;
      } else {
        // GNU long names end with a zero byte (counted in the size).
        std::string text = data->substr(0, strnlen(data->data(), data->size()));
        (type == 'L' ? long_name : long_link) = std::move(text);
      }
      continue;
    }

    TarEntry e;
    e.type = type;
    // Keeps the permission bits with setuid, setgid and sticky, and drops file-type bits: 0100644
    // becomes 0644.
    e.mode = static_cast<uint32_t>(*mode & 07777);
    // The extended size wins over the header's, and it must also drive left_ and padding_ below,
    // or the next header would be sought at the wrong place.
    e.size = pax.size.value_or(*size);
    std::string name = field_text(h.data(), 100);
    // GNU headers have a space where this compares a zero byte, and they use the area at 345 for
    // other data, so the prefix is taken from POSIX headers alone.
    const bool posix_ustar = std::memcmp(h.data() + 257, "ustar\0", 6) == 0;
    if (posix_ustar) {
      std::string prefix = field_text(h.data() + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // Order of preference: pax path, then GNU long name, then the header's own field, which holds
    // at most 100 bytes plus the prefix.
    e.path = pax.path ? *pax.path : (long_name ? *long_name : name);
    e.link = pax.link ? *pax.link : (long_link ? *long_link : field_text(h.data() + 157, 100));
    left_ = e.size;
    padding_ = padding_for(e.size);
    return Out(boost::system::in_place_value, std::move(e));
  }
}

Result<size_t> TarReader::read(std::span<char> out) {
  if (left_ == 0 || out.empty()) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, out.size()));
  // The end of the stream is not allowed here, as the header promised left_ more bytes.
  auto r = read_exact(out.first(want), false);
  if (!r) return r.error();
  left_ -= want;
  return want;
}

}  // namespace corvana::assets
