/*
 * Tells scripts apart by fixed code-point ranges and builds keys for comparing texts. The range
 * tests are handed as predicates to one scan, which decodes the text and stops at the first hit.
 * The fit check turns that scan round and looks for a letter that does not fit, while the language
 * guess runs one scan after another in order of priority.
 */
#include "knowledge/script.h"

#include "knowledge/unicode.h"

namespace corvana::knowledge {
namespace {

constexpr bool in(char32_t cp, char32_t lo, char32_t hi) noexcept { return cp >= lo && cp <= hi; }

// The first range also covers signs such as [ and ×; the caller has already let non-letters
// through, so this does not affect its answer.
constexpr bool is_latin_or_greek(char32_t cp) noexcept {
  return in(cp, 0x0041, 0x024F) || in(cp, 0x1E00, 0x1EFF) || in(cp, 0x0370, 0x03FF);
}
// Takes in signs too: a lone ・ (U+30FB) is no letter but still makes the guess "ja".
constexpr bool is_kana(char32_t cp) noexcept { return in(cp, 0x3040, 0x30FF); }
constexpr bool is_cjk(char32_t cp) noexcept {
  return in(cp, 0x4E00, 0x9FFF) || in(cp, 0x3400, 0x4DBF);
}
constexpr bool is_hangul(char32_t cp) noexcept {
  return in(cp, 0x1100, 0x11FF) || in(cp, 0x3130, 0x318F) || in(cp, 0xAC00, 0xD7AF);
}

constexpr bool is_vietnamese_marker(char32_t cp) noexcept {
  if (in(cp, 0x1E00, 0x1EFF)) return true;
  switch (cp) {
    case 0x00C2: case 0x00E2:  // Â â
    case 0x00CA: case 0x00EA:  // Ê ê
    case 0x00D4: case 0x00F4:  // Ô ô
    case 0x0102: case 0x0103:  // Ă ă
    case 0x0110: case 0x0111:  // Đ đ
    case 0x01A0: case 0x01A1:  // Ơ ơ
    case 0x01AF: case 0x01B0:  // Ư ư
      return true;
    default:
      return false;
  }
}

struct Allowed {
  bool kana = false;
  bool cjk = false;
  bool hangul = false;
};

constexpr Allowed allowed_for(std::string_view lang) noexcept {
  if (lang == "auto-all") return {true, true, true};
  if (lang == "ja") return {true, true, false};
  if (lang == "zh") return {false, true, false};
  if (lang == "ko") return {false, false, true};
  return {};
}

template <class Pred>
bool any_code_point(std::string_view text, Pred pred) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (pred(d.cp)) return true;
    i += d.size;
  }
  return false;
}

}  // namespace

bool is_vietnamese(std::string_view text) noexcept {
  return any_code_point(text, is_vietnamese_marker);
}

bool script_fits_language(std::string_view text, std::string_view lang) noexcept {
  const Allowed allowed = allowed_for(lang);
  // With "ko", "Seoul 東" passes its Latin letters, then stops at 東 (U+6771): CJK, which "ko" does
  // not allow, so the result is false.
  return !any_code_point(text, [&](char32_t cp) {
    if (!is_alphabetic(cp) || is_latin_or_greek(cp)) return false;
    const bool fits = (allowed.kana && is_kana(cp)) || (allowed.cjk && is_cjk(cp)) ||
                      (allowed.hangul && is_hangul(cp));
    return !fits;
  });
}

std::optional<std::string_view> guess_lang_by_script(std::string_view text) noexcept {
  // Whole passes in this order, so kana wins over Hangul and CJK wherever it stands, and Hangul
  // wins over CJK (Japanese with kanji is "ja", Korean with Hanja is "ko").
  if (any_code_point(text, is_kana)) return "ja";
  if (any_code_point(text, is_hangul)) return "ko";
  if (any_code_point(text, is_cjk)) return "zh";
  if (is_vietnamese(text)) return "vi";
  return std::nullopt;
}

std::string comparison_key(std::string_view text) {
  std::string key;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    // The filter sees the source code point, not its mapping: İ (U+0130) passes and leaves i plus
    // U+0307 in the key. Punctuation alone gives an empty key, so "!" and "?" compare equal.
    if (is_alphanumeric(d.cp)) append_lower(key, d.cp);
    i += d.size;
  }
  return key;
}

}  // namespace corvana::knowledge
