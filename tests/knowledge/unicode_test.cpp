/*
 * Checks the UTF-8 decoder, the character properties, case mapping and trimming on hand-picked
 * characters. Decoding comes first because its result carries both a code point and the number of
 * bytes used, and ill-formed input yields U+FFFD with a size that tells how far to step.
 */
#include "knowledge/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvana::knowledge {
namespace {

TEST(Unicode, DecodesWellFormedAndReplacesIllFormed) {
  struct Case {
    std::string_view bytes;
    char32_t cp;
    std::size_t size;
  };
  const Case cases[] = {
      {"A", 'A', 1},
      {"é", 0xE9, 2},
      {"ế", 0x1EBF, 3},
      {"😀", 0x1F600, 4},
      {"\x80", 0xFFFD, 1},           // lone continuation byte
      {"\xC0\xAF", 0xFFFD, 1},       // overlong lead
      {"\xE0\x80\x80", 0xFFFD, 1},   // overlong three-byte form
      {"\xED\xA0\x80", 0xFFFD, 1},   // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},
      {"\xE1\xBB", 0xFFFD, 2},       // truncated: the maximal subpart
      {"\xE1\xBBX", 0xFFFD, 2},
      {"\xF0\x9F\x98", 0xFFFD, 3},
      {"\xFF", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the ill-formed bytes, which would otherwise reach the test log raw.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const Decoded d = decode_at(c.bytes, 0);
    EXPECT_EQ(d.cp, c.cp);
    EXPECT_EQ(d.size, c.size);
  }
  // The offset is the end of the character: one byte for a and three for ế make 4.
  EXPECT_EQ(decode_before("aế", 4).cp, 0x1EBFu);
  EXPECT_EQ(decode_before("a\xBB", 2).cp, 0xFFFDu);
  EXPECT_EQ(decode_before("a\xBB", 2).size, 1u);
  // Nothing to decode at the ends.
  EXPECT_EQ(decode_at("ab", 2).size, 0u);
  EXPECT_EQ(decode_at("", 0).size, 0u);
  EXPECT_EQ(decode_before("ab", 0).size, 0u);
  // An offset past the end gives size 0, just as offset 0 does. A loop that steps by size makes no
  // progress there and needs its own end test.
  EXPECT_EQ(decode_before("ab", 3).size, 0u);
}

TEST(Unicode, PropertiesComeFromTheUnicodeTables) {
  EXPECT_TRUE(is_alphabetic('a'));
  EXPECT_FALSE(is_alphabetic('1'));
  EXPECT_FALSE(is_alphabetic(0xA9));      // ©
  EXPECT_TRUE(is_alphabetic(0xAA));       // ª
  EXPECT_TRUE(is_alphabetic(0x4E2D));     // 中
  EXPECT_TRUE(is_alphabetic(0x2160));     // Ⅰ (Nl, Other_Alphabetic)
  // Not alphabetic, yet a word character below: a decomposed accent must not split a word.
  EXPECT_FALSE(is_alphabetic(0x0301));    // combining acute accent
  EXPECT_TRUE(is_uppercase(0x2160));
  EXPECT_TRUE(is_uppercase(0x24B6));      // Ⓐ
  EXPECT_FALSE(is_uppercase(0x01C5));     // ǅ is title case
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_TRUE(is_white_space(0x202F));
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_FALSE(is_white_space(0xFEFF));
  EXPECT_TRUE(is_decimal_digit(0xFF11));  // full-width one
  EXPECT_FALSE(is_decimal_digit(0xB2));   // superscript two
  EXPECT_TRUE(is_numeric(0xB2));
  EXPECT_TRUE(is_numeric(0x2167));        // Ⅷ
  EXPECT_TRUE(is_alphanumeric(0xBD));     // ½
  EXPECT_TRUE(is_word_char('_'));
  EXPECT_TRUE(is_word_char(0x203F));      // ‿ connector punctuation
  EXPECT_TRUE(is_word_char(0x200D));
  EXPECT_TRUE(is_word_char(0x0301));
  // Superscript two is numeric but no decimal digit, and only decimal digits count towards words.
  EXPECT_FALSE(is_word_char(0xB2));
  EXPECT_FALSE(is_word_char('-'));
  EXPECT_EQ(simple_fold(0x1E9E), 0xDFu);
  // U+0130 has only a full and a Turkic folding, so the simple one leaves it unchanged.
  EXPECT_EQ(simple_fold(0x130), 0x130u);
}

TEST(Unicode, FullCaseMappingsInTheRootLocale) {
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_upper("istanbul"), "ISTANBUL");   // no Turkish tailoring
  EXPECT_EQ(to_upper("tổng ǆ ŉ"), "TỔNG Ǆ ʼN");
  EXPECT_EQ(to_lower("ΟΔΟΣ ΣΑΣ"), "οδος σας");  // final sigma in context
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  // Ill-formed bytes are copied as they are. The literal is split because C and D would otherwise
  // be read as part of the hex escape.
  EXPECT_EQ(to_lower("AB\xFF" "CD"), "ab\xFF" "cd");
  EXPECT_EQ(to_upper("ab\xC3"), "AB\xC3");
  EXPECT_EQ(to_upper(""), "");
  std::string one;
  // A single code point has no context, so capital sigma gives σ here, never the final form. The
  // calls append to the same string without clearing it.
  append_lower(one, 0x03A3);
  append_upper(one, 0xDF);
  append_upper(one, 0x0390);
  EXPECT_EQ(one, "σSS\u0399\u0308\u0301");
}

TEST(Unicode, BlankTextTrimsToNothing) {
  EXPECT_TRUE(trim_white_space("").empty());
  EXPECT_TRUE(trim_white_space(" \t\r\n\u00A0\u2003\u3000").empty());
  EXPECT_FALSE(trim_white_space(" a ").empty());
  EXPECT_FALSE(trim_white_space("\u200B").empty());  // zero width space is no White_Space
}

TEST(Unicode, TrimsWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\u00A0abc d\u3000\n"), "abc d");
  EXPECT_EQ(trim_white_space("\u200Babc\u200B"), "\u200Babc\u200B");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
  // The stray byte is not White_Space, so trimming stops at it and keeps it.
  EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
}

}  // namespace
}  // namespace corvana::knowledge
