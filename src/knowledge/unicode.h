// Code-point tests and case mappings shared by the text rules (terminology, fact check, language
// guesses) and by their callers in recognition and translation.
//
// Text is UTF-8. Nothing here normalises: a precomposed letter and the same letter written as a
// base letter plus combining marks stay different. Ill-formed bytes are read as U+FFFD (one
// maximal ill-formed subsequence at a time), which is no letter, digit or word character; the case
// mappings copy them through unchanged.
//
// Every function is pure and may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/text.h"

namespace corvana::knowledge {

// One decoded code point and the number of bytes it took.
struct Decoded {
  char32_t cp = 0;
  std::size_t size = 0;
};

namespace detail {
bool is_alphabetic_slow(char32_t cp) noexcept;
bool is_white_space_slow(char32_t cp) noexcept;
bool is_alphanumeric_slow(char32_t cp) noexcept;
char32_t simple_fold_slow(char32_t cp) noexcept;
constexpr bool is_ascii_letter(char32_t cp) noexcept { return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(char32_t cp) noexcept { return cp >= '0' && cp <= '9'; }
}  // namespace detail

// Decodes the code point that starts at byte `at`. Every byte that is ASCII or a lead byte (0xC0
// and above) starts a code point of its own, also in ill-formed text. At or past the end there is
// none: U+FFFD with size 0.
[[nodiscard]] inline Decoded decode_at(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return {0xFFFD, 0};
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return {b, 1};
  const rt::Utf8Char c = rt::decode_utf8(text, at);
  return {c.cp, c.size};
}
// Decodes the code point that ends just before byte `at`. At the start of the text, or past its
// end, there is none: U+FFFD with size 0.
[[nodiscard]] Decoded decode_before(std::string_view text, std::size_t at) noexcept;
// Appends the UTF-8 form of `cp` (a scalar value).
using rt::append_utf8;

// Unicode Alphabetic property: among ASCII exactly A-Z and a-z.
[[nodiscard]] inline bool is_alphabetic(char32_t cp) noexcept {
  return cp < 0x80 ? detail::is_ascii_letter(cp) : detail::is_alphabetic_slow(cp);
}
// Unicode Uppercase property.
[[nodiscard]] bool is_uppercase(char32_t cp) noexcept;
// Unicode White_Space property (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] inline bool is_white_space(char32_t cp) noexcept {
  return cp < 0x80 ? cp == ' ' || (cp >= 0x09 && cp <= 0x0D) : detail::is_white_space_slow(cp);
}
// General category Nd: the decimal digits of every script, full-width digits included.
[[nodiscard]] bool is_decimal_digit(char32_t cp) noexcept;
// General category Nd, Nl or No.
[[nodiscard]] bool is_numeric(char32_t cp) noexcept;
// is_alphabetic or is_numeric.
[[nodiscard]] inline bool is_alphanumeric(char32_t cp) noexcept {
  return cp < 0x80 ? detail::is_ascii_letter(cp) || detail::is_ascii_digit(cp)
                   : detail::is_alphanumeric_slow(cp);
}
// A word character for word boundaries: Alphabetic, a mark (Mn, Mc, Me), a decimal digit (Nd),
// connector punctuation (Pc) or a join control (U+200C, U+200D).
[[nodiscard]] bool is_word_char(char32_t cp) noexcept;
// Unicode simple case folding (the one-to-one foldings, no language tailoring).
[[nodiscard]] inline char32_t simple_fold(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp;
  return detail::simple_fold_slow(cp);
}

// Every code point whose simple case folding equals that of `cp`, `cp` included, ascending: K, k
// and U+212A KELVIN SIGN for any of the three; the code point alone when nothing folds to it.
[[nodiscard]] std::vector<char32_t> simple_fold_orbit(char32_t cp);

// Full lower-case mapping of the whole text, root locale: context rules such as the final sigma
// apply, language tailorings do not.
[[nodiscard]] std::string to_lower(std::string_view text);
// Full upper-case mapping of the whole text, root locale (ß becomes SS).
[[nodiscard]] std::string to_upper(std::string_view text);
// Full lower-case / upper-case mapping of one code point on its own, without context: capital
// sigma always becomes U+03C3, U+0130 becomes U+0069 U+0307.
void append_lower(std::string& out, char32_t cp);
void append_upper(std::string& out, char32_t cp);

// Every code point whose full upper-case mapping (append_upper) is not the code point itself,
// ascending.
[[nodiscard]] std::vector<char32_t> changed_by_upper();

// The text without its leading and trailing White_Space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace corvana::knowledge
