/*
 * Checks literal search over UTF-8 text: case-insensitive matching, word bounds, start offsets,
 * replacement and ill-formed bytes. Most tests compile a LiteralPattern, whose result is empty
 * when the literal is refused, and compare what find returns with an expected Match. A Match is a
 * half-open range of bytes, not characters, so it can be longer than the literal that found it.
 */
#include "knowledge/pattern.h"

#include "knowledge/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvana::knowledge {
namespace {

using Bounds = LiteralPattern::Bounds;

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup in the namespace of Match, so it stands
// between the two unnamed namespaces rather than inside one.
void PrintTo(const Match& m, std::ostream* os) { *os << "[" << m.begin << ", " << m.end << ")"; }

namespace {

struct LiteralCase {
  std::string_view literal;
  Bounds bounds;
  std::string_view text;
  std::optional<Match> want;
};

TEST(LiteralPattern, FindsLeftmostCaseInsensitiveMatch) {
  // Offsets count bytes of the searched text: `Dự án: ` takes 10 and the phrase after it 23, hence
  // 10 to 33.
  const LiteralCase cases[] = {
      {"capital expenditure", Bounds::none, "Capital Expenditures here", Match{0, 19}},
      {"capital expenditure", Bounds::none, "CAPITAL EXPENDITURE", Match{0, 19}},
      {"capital expenditure", Bounds::word, "capital expenditures", std::nullopt},
      {"tổng mức đầu tư", Bounds::none, "Dự án: TỔNG MỨC ĐẦU TƯ", Match{10, 33}},
      {"k", Bounds::none, "\u212A", Match{0, 3}},           // Kelvin sign folds to k
      {"s", Bounds::none, "\u017F", Match{0, 2}},           // long s folds to s
      {"ß", Bounds::none, "\u1E9E", Match{0, 3}},           // capital sharp s folds to ß
      {"ss", Bounds::none, "ß", std::nullopt},              // simple folding only
      {"ß", Bounds::none, "ss", std::nullopt},
      {"é", Bounds::none, "e\u0301", std::nullopt},         // no normalisation
      {"e\u0301", Bounds::none, "é", std::nullopt},
      {"i", Bounds::none, "İ", std::nullopt},               // U+0130 has no simple folding to i
      {"abc", Bounds::none, "xxabcabc", Match{2, 5}},
      {"abc", Bounds::none, "ab", std::nullopt},
      // Word boundaries: letters, marks, digits, connector punctuation and join controls are
      // word characters; the ends of the text are not.
      {"ab", Bounds::word, "ab", Match{0, 2}},
      {"ab", Bounds::word, "xab ab", Match{4, 6}},
      {"ab", Bounds::word, "ab1", std::nullopt},
      {"ab", Bounds::word, "_ab", std::nullopt},
      {"ab", Bounds::word, "\u0301ab", std::nullopt},
      {"ab", Bounds::word, "ab\u200C", std::nullopt},
      {"ab", Bounds::word, "ab\u0663", std::nullopt},       // Arabic-Indic digit
      {"ab", Bounds::word, "(ab)", Match{1, 3}},
      {"ab", Bounds::word, "ab-ab", Match{0, 2}},
      {"ab", Bounds::word, "ab\u00B2", Match{0, 2}},        // superscript two is No, not Nd
      {"ab", Bounds::word, "中ab", std::nullopt},            // ideographs are alphabetic
      {"a b", Bounds::word, "a  b a b", Match{5, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.literal) + " in " + std::string(c.text));
    const auto p = LiteralPattern::compile(c.literal, c.bounds);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->find(c.text), c.want);
  }
}

TEST(LiteralPattern, EveryCodePointMatchesItsCaseFolding) {
  // Across all of Unicode: a literal matches each code point that folds like it, in first place
  // and later.
  std::map<char32_t, std::optional<LiteralPattern>> by_fold;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const char32_t f = simple_fold(c);
    if (f == c) continue;
    std::string literal;
    append_utf8(literal, f);
    // Several code points can share a folding, as K and the Kelvin sign share k, so a pattern is
    // compiled once and kept under its fold target.
    auto& first = by_fold[f];
    if (!first) first = LiteralPattern::compile(literal, Bounds::none);
    ASSERT_TRUE(first);
    std::string text = "-";
    append_utf8(text, c);
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<uint32_t>(c));
    EXPECT_EQ(first->find(text), (Match{1, text.size()}));
    // Swapping the one-byte `-` for `X` keeps the length, so text.size() is still the end of the
    // match.
    const auto second = LiteralPattern::compile("x" + literal, Bounds::none);
    EXPECT_EQ(second->find("X" + text.substr(1)), (Match{0, text.size()}));
  }
  // Fails if simple_fold returned its input unchanged, when the loop would skip every code point
  // and check nothing.
  EXPECT_GT(by_fold.size(), 1000u);
}

TEST(LiteralPattern, SearchFromAnOffsetSeesTheTextBeforeIt) {
  const auto p = LiteralPattern::compile("ab", Bounds::word);
  ASSERT_TRUE(p);
  // The `ab` at 1 follows an x that lies before the start offset but still breaks the word bound;
  // the result counts from the start of the text.
  EXPECT_EQ(p->find("xab ab", 1), (Match{4, 6}));
  EXPECT_EQ(p->find("x ab", 2), (Match{2, 4}));
  EXPECT_EQ(p->find("ab", 2), std::nullopt);
}

TEST(LiteralPattern, ReplaceAllIsNonOverlappingAndLiteral) {
  const auto p = LiteralPattern::compile("aa", Bounds::none);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->replace_all("aaaa", "b"), "bb");
  // After [0, 2) the search resumes at 2, where the single a left is too short to match and is
  // copied.
  EXPECT_EQ(p->replace_all("aaa", "b"), "ba");
  EXPECT_EQ(p->replace_all("AaA", "$1"), "$1A");
  EXPECT_EQ(p->replace_all("", "b"), "");
  // The byte before offset 1 is copied, then two pairs are replaced: a, b, b.
  EXPECT_EQ(p->replace_all("aaaaa", "b", 1), "abb");
  const auto w = LiteralPattern::compile("ab", Bounds::word);
  EXPECT_EQ(w->replace_all("ab ab xab", "Z", 1), "ab Z xab");
}

TEST(LiteralPattern, RefusesEmptyOrIllFormedLiterals) {
  EXPECT_FALSE(LiteralPattern::compile("", Bounds::none));
  EXPECT_FALSE(LiteralPattern::compile("a\xC3", Bounds::word));
  const auto replacement_char = LiteralPattern::compile("a\uFFFD", Bounds::none);
  ASSERT_TRUE(replacement_char);
  // The stray 0xFF does not match a literal U+FFFD, so the a at 0 is passed over; the encoded
  // character takes bytes 4 to 6.
  EXPECT_EQ(replacement_char->find("a\xFF a\uFFFD"), (Match{3, 7}));
  EXPECT_EQ(replacement_char->match_at("a\uFFFD", 4), std::nullopt);
}

TEST(Patterns, IllFormedTextIsSearchedSafely) {
  const std::string_view text = "\xFF\xC3(12\xE2\x82 AB\xF0\x9F";
  EXPECT_EQ(find_all(NumberPattern{}, text), std::vector<std::string_view>{"12"});
  EXPECT_EQ(find_all(AcronymPattern{}, text), std::vector<std::string_view>{"AB"});
  const auto p = LiteralPattern::compile("ab", Bounds::word);
  // The cut sequence right after AB is no word character, so the bound holds at 10.
  EXPECT_EQ(p->find(text), (Match{8, 10}));
}

}  // namespace
}  // namespace corvana::knowledge
