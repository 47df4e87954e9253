/*
 * Converts between UTF-8, code points, percent escapes and native path strings. decode_utf8 is the
 * one reader of multi-byte sequences: validation, lossy repair and wide path building all step
 * through text by the size it returns, which is at least one, so their loops always advance.
 * append_utf8 is the matching writer, used when wide path units become text. Where native paths
 * are made of char, both path conversions copy the bytes without decoding.
 */
#include "runtime/text.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace corvana::rt {

Utf8Char decode_utf8(std::string_view s, std::size_t at) noexcept {
  // Past the end reads as 0, which no continuation range admits: a sequence cut short by the end
  // of the text is a maximal subpart of what is there.
  const auto byte = [&](std::size_t k) -> unsigned {
    return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u;
  };
  const unsigned b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  // 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and leads above
  // F4 would pass U+10FFFF.
  if (b0 < 0xC2 || b0 > 0xF4) return {0xFFFD, 1, false};
  const std::size_t need = b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  else if (b0 == 0xED) hi = 0x9F;
  else if (b0 == 0xF0) lo = 0x90;
  else if (b0 == 0xF4) hi = 0x8F;
  // Keeps the payload bits of the lead byte, and each further byte adds six. E2 82 AC goes 0x2,
  // 0x82, 0x20AC.
  char32_t cp = b0 & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned b = byte(k);
    // k counts the bytes accepted so far and leaves out the offending one, so E2 82 41 gives size
    // 2 and 41 is read next as a letter.
    if (b < lo || b > hi) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
    // Only the second byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true};
}

void append_utf8(std::string& out, char32_t cp) {
  // cp is not checked here; native_text replaces unpaired surrogates before it calls.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: most text here (journal lines, JSON) is mostly ASCII.
    while (s.size() - i >= 8) {
      std::uint64_t word;
      // memcpy reads the word at any alignment.
      std::memcpy(&word, s.data() + i, 8);
      // A byte outside ASCII has its top bit set, so one mask tests all eight whatever the byte
      // order. The steps below then move on by one character before the fast path is tried again.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid) return false;
    i += c.size;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  // A starting size only: a single ill-formed byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8(s, i);
    if (c.valid) {
      out.append(s.substr(i, c.size));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += c.size;
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view in, bool plus_as_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // Tests the input character, so a plus written as "%2B" stays a plus.
    if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. Decoded bytes are not read again, so "%2541"
      // ends as "%41".
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

template <class Native>
std::string native_text(const Native& native) {
  if constexpr (std::is_same_v<typename Native::value_type, char>) {
    return native;
  } else {
    std::string out;
    out.reserve(native.size());
    for (std::size_t i = 0; i < native.size(); ++i) {
      const char32_t unit = static_cast<char16_t>(native[i]);
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < native.size()) {
        const char32_t next = static_cast<char16_t>(native[i + 1]);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
          // U+1F600.
          append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
          ++i;
          continue;
        }
      }
      // Only this unit is used up, so whatever follows an unpaired surrogate is still read in its
      // own right.
      append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
    }
    return out;
  }
}

template <class Native>
Native native_from_text(std::string_view text) {
  if constexpr (std::is_same_v<typename Native::value_type, char>) {
    return Native(text);
  } else {
    Native out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const Utf8Char c = decode_utf8(text, i);
      i += c.size;
      // Ill-formed input arrives here as U+FFFD and takes the single-unit branch.
      if (c.cp < 0x10000) {
        out.push_back(static_cast<typename Native::value_type>(c.cp));
      } else {
        // The reverse of the pairing in native_text: U+1F600 leaves 0xF600, split into 0x3D and
        // 0x200, giving D83D DE00.
        out.push_back(static_cast<typename Native::value_type>(0xD800 + ((c.cp - 0x10000) >> 10)));
        out.push_back(static_cast<typename Native::value_type>(0xDC00 + ((c.cp - 0x10000) & 0x3FF)));
      }
    }
    return out;
  }
}

}  // namespace

std::string path_text(const std::filesystem::path& p) { return native_text(p.native()); }

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(native_from_text<std::filesystem::path::string_type>(text));
}

}  // namespace corvana::rt
