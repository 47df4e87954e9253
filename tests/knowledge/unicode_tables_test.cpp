// The character tables the program carries, checked against the ICU they are generated from:
// every property and mapping for every code point, and whole texts for the context rule of the
// lower-case mapping (the final sigma) and for ill-formed bytes.
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/unicode.h"

namespace corvana::knowledge {
namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

std::string utf8(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string code_point_name(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// Gathers disagreements so that a broken table reports its first few code points and a count,
// not a million failures.
class Disagreements {
 public:
  void add(const std::string& what) {
    if (++count_ <= 8) examples_ += "\n  " + what;
  }
  [[nodiscard]] std::size_t count() const { return count_; }
  [[nodiscard]] const std::string& examples() const { return examples_; }

 private:
  std::size_t count_ = 0;
  std::string examples_;
};

using Utf8CaseFn = int32_t (*)(const char*, uint32_t, const char*, int32_t, char*, int32_t,
                              icu::Edits*, UErrorCode&);

// ICU's root-locale mapping of a whole UTF-8 text.
std::string icu_map(std::string_view text, Utf8CaseFn fn) {
  std::string out(text.size() * 3 + 16, '\0');
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = fn("", 0, text.data(), static_cast<int32_t>(text.size()), out.data(),
                       static_cast<int32_t>(out.size()), nullptr, err);
  EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  out.resize(U_SUCCESS(err) ? static_cast<std::size_t>(n) : 0);
  return out;
}
std::string icu_lower(std::string_view text) { return icu_map(text, icu::CaseMap::utf8ToLower); }
std::string icu_upper(std::string_view text) { return icu_map(text, icu::CaseMap::utf8ToUpper); }

bool icu_has(char32_t cp, UProperty p) { return u_hasBinaryProperty(static_cast<UChar32>(cp), p) != 0; }
bool icu_gc_in(char32_t cp, uint32_t mask) { return (U_MASK(u_charType(static_cast<UChar32>(cp))) & mask) != 0; }

TEST(UnicodeTables, EveryCodePointHasIcusProperties) {
  struct Property {
    const char* name;
    std::function<bool(char32_t)> ours;
    std::function<bool(char32_t)> icu;
  };
  const Property properties[] = {
      {"Alphabetic", is_alphabetic, [](char32_t c) { return icu_has(c, UCHAR_ALPHABETIC); }},
      {"Uppercase", is_uppercase, [](char32_t c) { return icu_has(c, UCHAR_UPPERCASE); }},
      {"White_Space", is_white_space, [](char32_t c) { return icu_has(c, UCHAR_WHITE_SPACE); }},
      {"Nd", is_decimal_digit, [](char32_t c) { return icu_gc_in(c, U_GC_ND_MASK); }},
      {"Nd Nl No", is_numeric,
       [](char32_t c) { return icu_gc_in(c, U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK); }},
      {"alphanumeric", is_alphanumeric,
       [](char32_t c) {
         return icu_has(c, UCHAR_ALPHABETIC) || icu_gc_in(c, U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK);
       }},
      {"word character", is_word_char,
       [](char32_t c) {
         return icu_has(c, UCHAR_ALPHABETIC) || icu_gc_in(c, U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK) ||
                icu_has(c, UCHAR_JOIN_CONTROL);
       }},
  };
  for (const Property& p : properties) {
    SCOPED_TRACE(p.name);
    Disagreements d;
    for (char32_t cp = 0; cp <= kLastCodePoint; ++cp)
      if (p.ours(cp) != p.icu(cp)) d.add(code_point_name(cp) + (p.icu(cp) ? " has it" : " has it not"));
    EXPECT_EQ(d.count(), 0u) << d.examples();
  }
}

TEST(UnicodeTables, EveryCodePointFoldsAndMapsAsIcuDoes) {
  Disagreements fold, lower, upper;
  for (char32_t cp = 0; cp <= kLastCodePoint; ++cp) {
    const auto icu_fold = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
    if (simple_fold(cp) != icu_fold) fold.add(code_point_name(cp) + " folds to " + code_point_name(icu_fold));
    // A surrogate has no UTF-8 form: whatever the caller passes comes back unchanged.
    const std::string one = utf8(cp);
    const std::string want_lower = is_surrogate(cp) ? one : icu_lower(one);
    const std::string want_upper = is_surrogate(cp) ? one : icu_upper(one);
    std::string got;
    append_lower(got, cp);
    if (got != want_lower) lower.add(code_point_name(cp) + " lower-cases to " + hex(want_lower));
    got.clear();
    append_upper(got, cp);
    if (got != want_upper) upper.add(code_point_name(cp) + " upper-cases to " + hex(want_upper));
  }
  EXPECT_EQ(fold.count(), 0u) << fold.examples();
  EXPECT_EQ(lower.count(), 0u) << lower.examples();
  EXPECT_EQ(upper.count(), 0u) << upper.examples();
}

TEST(UnicodeTables, CaseOrbitsAreIcusCaseClosures) {
  Disagreements d;
  for (char32_t cp = 0; cp <= kLastCodePoint; ++cp) {
    const auto folded = static_cast<UChar32>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
    // The closure also holds relatives by full case folding (ß and "ss"); only the code points
    // with the same simple folding belong to the orbit.
    icu::UnicodeSet closure(folded, folded);
    closure.closeOver(USET_CASE_INSENSITIVE);
    std::vector<char32_t> want;
    for (int32_t r = 0; r < closure.getRangeCount(); ++r)
      for (UChar32 c = closure.getRangeStart(r); c <= closure.getRangeEnd(r); ++c)
        if (u_foldCase(c, U_FOLD_CASE_DEFAULT) == folded) want.push_back(static_cast<char32_t>(c));
    if (simple_fold_orbit(cp) != want) d.add(code_point_name(cp));
  }
  EXPECT_EQ(d.count(), 0u) << d.examples();
}

TEST(UnicodeTables, ChangedByUpperHoldsEveryCodePointThatUpperCasingChanges) {
  std::vector<char32_t> want;
  for (char32_t cp = 0; cp <= kLastCodePoint; ++cp)
    if (!is_surrogate(cp) && icu_upper(utf8(cp)) != utf8(cp)) want.push_back(cp);
  EXPECT_EQ(changed_by_upper(), want);
}

// Each code point in the four places around a capital sigma where it decides the final form:
// before it, between a cased letter and it, right after it, and between it and a cased letter.
TEST(UnicodeTables, EveryCodePointAroundASigmaMapsAsIcuDoes) {
  Disagreements lower, upper;
  for (char32_t cp = 0; cp <= kLastCodePoint; ++cp) {
    if (is_surrogate(cp)) continue;
    const std::string c = utf8(cp);
    const std::string text = c + "Σ Α" + c + "Σ ΑΣ" + c + " ΑΣ" + c + "Β";
    if (to_lower(text) != icu_lower(text)) lower.add(code_point_name(cp) + ": " + hex(icu_lower(text)));
    if (to_upper(text) != icu_upper(text)) upper.add(code_point_name(cp) + ": " + hex(icu_upper(text)));
  }
  EXPECT_EQ(lower.count(), 0u) << lower.examples();
  EXPECT_EQ(upper.count(), 0u) << upper.examples();
}

TEST(UnicodeTables, IllFormedBytesAndSigmasMapAsIcuDoes) {
  const std::string_view texts[] = {
      "",
      "ΣΣΣ",
      "ΑΣ",
      "Σ",
      "ΑΣΑ",
      "ΑΣ'",
      "Α'Σ'",
      "ΑΣ'Β",
      "Α\u0345Σ",          // cased and case-ignorable at once
      "ΑΣ\u02B0",
      "ΑΣ\u02B0Β",
      "Α\u00ADΣ\u200D",
      "Α\xFF" "Σ",          // an ill-formed byte ends the look-behind
      "ΑΣ\xFF" "Β",         // and the look-ahead
      "Α\x80" "Σ",
      "Α\xE1\xBB" "Σ",      // a cut sequence
      "ΑΣ\xE1\xBB" "Β",
      "Α\xED\xA0\x80" "Σ",  // an encoded surrogate
      "ΑΣ\xF4\x90\x80\x80",
      "ΑΣ\xF0\x9F\x98",
      "ΑΣ\xC0\xAF",
      "Α\xCC\x81\xCC\x81Σ\xCC\x81",
      "ὈΔΥΣΣΕΎΣ ΣΊΣΥΦΟΣ",
      "ǅǈǋǲ İ ŉ ǰ ΐ ﬀﬃ և ᾈ ᾳ ῼ",
      "\xEF\xBF\xBDΣ\xEF\xBF\xBD",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(hex(text));
    EXPECT_EQ(to_lower(text), icu_lower(text));
    EXPECT_EQ(to_upper(text), icu_upper(text));
  }
}

TEST(UnicodeTables, RandomTextsMapAsIcuDoes) {
  // Pieces that meet in every order: cased letters, case-ignorable marks and apostrophes, sigmas,
  // uncased letters, spaces, stray and cut bytes.
  const std::string_view pieces[] = {"Σ", "σ", "ς", "Α", "a", "'", "\u0345", "\u02B0", "\u0301", "\u00AD",
                                     " ", "中", "1", "\x80", "\xFF", "\xE1\xBB", "\xF0\x9F", "İ", "ß", "ǅ"};
  std::mt19937 rng(20);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 12);
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    for (int k = length(rng); k > 0; --k) text += pieces[pick(rng)];
    ASSERT_EQ(to_lower(text), icu_lower(text)) << hex(text);
    ASSERT_EQ(to_upper(text), icu_upper(text)) << hex(text);
  }
}

}  // namespace
}  // namespace corvana::knowledge
