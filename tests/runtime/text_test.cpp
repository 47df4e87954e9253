#include "runtime/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvana::rt {
namespace {

TEST(Text, DecodesOneCodePointOrOneMaximalIllFormedSubpart) {
  struct Case {
    std::string_view bytes;
    char32_t cp;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {std::string_view("\0", 1), 0, 1, true},
      {"A", 'A', 1, true},
      {"é", 0xE9, 2, true},
      {"ế", 0x1EBF, 3, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // U+FFFD written out is well-formed
      {"😀", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", 0xFFFD, 1, false},          // lone continuation byte
      {"\xC0\xAF", 0xFFFD, 1, false},      // overlong lead
      {"\xE0\x80\x80", 0xFFFD, 1, false},  // overlong three-byte form
      {"\xED\xA0\x80", 0xFFFD, 1, false},  // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
      {"\xF5\x80", 0xFFFD, 1, false},
      {"\xE1\xBB", 0xFFFD, 2, false},      // cut short by the end
      {"\xE1\xBBX", 0xFFFD, 2, false},
      {"\xF0\x9F\x98", 0xFFFD, 3, false},
      {"\xF0\x9F\x98\xC3\xA9", 0xFFFD, 3, false},  // a lead byte starts its own code point
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const Utf8Char d = decode_utf8(c.bytes, 0);
    EXPECT_EQ(d.cp, c.cp);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && c.size == c.bytes.size());
  }
}

TEST(Text, LossyTextReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"xin chào", "xin chào"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xF0\x9F\x98" "A", "\xEF\xBF\xBD" "A"},
      {"\xE1\xBB", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(utf8_lossy(c.in), c.want);
  }
}

TEST(Text, EncodesEveryLength) {
  std::string out;
  for (char32_t cp : {char32_t{'A'}, char32_t{0xE9}, char32_t{0x1EBF}, char32_t{0x1F600}}) append_utf8(out, cp);
  EXPECT_EQ(out, "Aéế😀");
}

TEST(Text, ValidityAcrossTheAsciiFastPath) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII text that is longer than eight bytes", true},
      {"Tiếng Việt có dấu", true},
      {"\xf0\x9f\x98\x80 emoji", true},
      {"\xef\xbf\xbd", true},
      {"\xc3", false},                    // cut short
      {"\xc0\xaf", false},                // overlong
      {"\xe0\x80\xaf", false},            // overlong
      {"\xed\xa0\x80", false},            // surrogate
      {"\xf4\x90\x80\x80", false},        // above U+10FFFF
      {"\xff", false},
      {"abcdefgh\x80", false},            // stray continuation byte after the fast path
      {"abcdefghij\xe1\xbb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(Text, PercentDecodingTakesOnlyWholeEscapes) {
  struct Case {
    std::string_view in;
    bool plus_as_space;
    std::string_view out;
  };
  const Case cases[] = {
      {"a%20b%2Fc", false, "a b/c"},
      {"%e1%BB%85", false, "\xE1\xBB\x85"},  // either case of hex digit; the bytes of "ễ"
      {"100%", false, "100%"},                // a '%' that starts no escape stays
      {"%4", false, "%4"},
      {"%zz%4g", false, "%zz%4g"},
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},  // an escaped '+' stays a '+' in form encoding
      {"%FF", false, "\xFF"},     // bytes as they are, valid UTF-8 or not
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus_as_space), c.out) << c.in;
}

}  // namespace
}  // namespace corvana::rt
