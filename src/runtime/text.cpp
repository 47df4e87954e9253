#include "runtime/text.h"

#include <cstdint>

namespace corvana::rt {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed.
size_t valid_sequence_length(std::string_view s, size_t i) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = b[i];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b[i + 1] < lo || b[i + 1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((b[i + k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// How many bytes of an ill-formed sequence at s[i] form one maximal subpart (at least 1).
size_t invalid_subpart_length(std::string_view s, size_t i) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = b[i];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  size_t k = 1;
  if (i + k < s.size() && b[i + k] >= lo && b[i + k] <= hi) {
    ++k;
    while (k < len && i + k < s.size() && (b[i + k] & 0xC0) == 0x80) ++k;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = valid_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = valid_sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_subpart_length(s, i);
    }
  }
  return out;
}

bool is_blank(std::string_view s) {
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    uint32_t cp = b[i];
    size_t len = 1;
    if (cp >= 0xF0) { len = 4; cp &= 0x07; }
    else if (cp >= 0xE0) { len = 3; cp &= 0x0F; }
    else if (cp >= 0xC0) { len = 2; cp &= 0x1F; }
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
    i += len;
    bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                 (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                 cp == 0x205F || cp == 0x3000;
    if (!space) return false;
  }
  return true;
}

}  // namespace corvana::rt
