// Small UTF-8 helpers shared by every component.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvana::rt {

// One code point read from UTF-8 text.
struct Utf8Char {
  char32_t cp = 0;        // U+FFFD for an ill-formed sequence
  std::size_t size = 0;   // bytes read: the whole sequence, or one maximal ill-formed subpart
  bool valid = false;     // well-formed (a U+FFFD written out in the text is well-formed)
};

// Decodes the code point that starts at byte `at` (at < s.size()). Well-formed UTF-8 has no
// overlongs, surrogates or code points above U+10FFFF. Ill-formed bytes read as U+FFFD over one
// maximal subpart: the longest run from `at` that could still begin a well-formed sequence, at
// least one byte, so a lead byte or ASCII byte after it always starts a code point of its own.
[[nodiscard]] Utf8Char decode_utf8(std::string_view s, std::size_t at) noexcept;

// Appends the UTF-8 form of `cp` (a scalar value).
void append_utf8(std::string& out, char32_t cp);

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);

// `in` with every "%XX" escape (two hex digits) replaced by its byte; with `plus_as_space`, '+' reads
// as a blank (form encoding). A '%' that starts no escape stays as it is. The bytes come back as they
// are, well-formed UTF-8 or not.
std::string percent_decode(std::string_view in, bool plus_as_space = false);

// A path as UTF-8 text: its bytes as they are where paths are bytes (Linux); its UTF-16 written as
// UTF-8 where paths are UTF-16 (Windows), an unpaired surrogate as U+FFFD. Use this, never
// path::string(), which on Windows goes through the narrow code page and throws on what it lacks.
std::string path_text(const std::filesystem::path& p);

// The path that UTF-8 text names: the bytes as they are on Linux; on Windows the text read into
// UTF-16, an ill-formed sequence as U+FFFD. Use this, never path(std::string), for text from outside.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace corvana::rt
