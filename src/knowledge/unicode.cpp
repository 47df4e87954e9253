#include "knowledge/unicode.h"

#include <climits>

#include <unicode/casemap.h>
#include <unicode/uchar.h>

namespace corvana::knowledge {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

using detail::is_ascii_letter;

bool in_gc_mask(char32_t cp, uint32_t mask) noexcept {
  return (U_MASK(u_charType(static_cast<UChar32>(cp))) & mask) != 0;
}

// Case-maps UTF-8 with ICU in the root locale. ICU copies ill-formed sequences through unchanged.
template <class MapFn>
std::string icu_case_map(std::string_view text, MapFn map) {
  std::string out;
  out.resize(text.size() + text.size() / 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = map(text.data(), static_cast<int32_t>(text.size()), out.data(),
                          static_cast<int32_t>(out.size()), err);
    if (U_SUCCESS(err)) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
    out.resize(static_cast<std::size_t>(n) + 1);
  }
  return std::string(text);  // not reached with well-formed arguments
}

std::string lower_icu(std::string_view text) {
  return icu_case_map(text, [](const char* s, int32_t n, char* d, int32_t cap, UErrorCode& e) {
    return icu::CaseMap::utf8ToLower("", 0, s, n, d, cap, nullptr, e);
  });
}

std::string upper_icu(std::string_view text) {
  return icu_case_map(text, [](const char* s, int32_t n, char* d, int32_t cap, UErrorCode& e) {
    return icu::CaseMap::utf8ToUpper("", 0, s, n, d, cap, nullptr, e);
  });
}

bool is_ascii(std::string_view text) noexcept {
  for (unsigned char b : text)
    if (b >= 0x80) return false;
  return true;
}

// ICU takes 32-bit lengths; longer texts (far beyond any request or transcript) are mapped code
// point by code point, which only loses the final-sigma context rule.
constexpr std::size_t kIcuMaxBytes = INT32_MAX / 4;

template <void (*AppendOne)(std::string&, char32_t)>
std::string map_each(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.cp == kReplacement)
      out.append(text.substr(i, d.size));  // ill-formed bytes pass unchanged
    else
      AppendOne(out, d.cp);
    i += d.size;
  }
  return out;
}

using Utf8CaseFn = int32_t (*)(const char*, uint32_t, const char*, int32_t, char*, int32_t,
                              icu::Edits*, UErrorCode&);

// Maps one code point without allocating: a full case mapping yields at most three code points.
void map_one(std::string& out, char32_t cp, Utf8CaseFn fn) {
  std::string one;
  append_utf8(one, cp);
  char buf[32];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n =
      fn("", 0, one.data(), static_cast<int32_t>(one.size()), buf, sizeof buf, nullptr, err);
  if (U_SUCCESS(err))
    out.append(buf, static_cast<std::size_t>(n));
  else
    out += one;
}

}  // namespace

Decoded decode_before(std::string_view text, std::size_t at) noexcept {
  if (at == 0 || at > text.size()) return {kReplacement, 0};
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  const Decoded d = decode_at(text, start);
  if (start + d.size == at) return d;
  return {kReplacement, 1};
}

bool detail::is_alphabetic_slow(char32_t cp) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

bool is_uppercase(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE) != 0;
}

bool detail::is_white_space_slow(char32_t cp) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0;
}

bool is_decimal_digit(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_numeric(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return in_gc_mask(cp, U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK);
}

bool detail::is_alphanumeric_slow(char32_t cp) noexcept {
  return is_alphabetic_slow(cp) || is_numeric(cp);
}

bool is_word_char(char32_t cp) noexcept {
  if (cp < 0x80) return is_ascii_letter(cp) || (cp >= '0' && cp <= '9') || cp == '_';
  return is_alphabetic(cp) || in_gc_mask(cp, U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK) ||
         u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_JOIN_CONTROL) != 0;
}

char32_t detail::simple_fold_slow(char32_t cp) noexcept {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return out;
  }
  if (text.size() > kIcuMaxBytes) return map_each<append_lower>(text);
  return lower_icu(text);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    return out;
  }
  if (text.size() > kIcuMaxBytes) return map_each<append_upper>(text);
  return upper_icu(text);
}

void append_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp));
    return;
  }
  // A code point alone has no context, so ICU's context rules (final sigma) cannot fire.
  map_one(out, cp, icu::CaseMap::utf8ToLower);
}

void append_upper(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 0x20 : cp));
    return;
  }
  map_one(out, cp, icu::CaseMap::utf8ToUpper);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const Decoded d = decode_before(text, end);
    if (!is_white_space(d.cp)) break;
    end -= d.size;
  }
  return text.substr(begin, end - begin);
}

}  // namespace corvana::knowledge
