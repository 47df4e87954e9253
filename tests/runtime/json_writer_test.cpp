/*
 * Pins the exact text that the JSON writer produces, comparing whole strings because spacing, key
 * order and number format are all part of the contract. Each Writer is bound to a caller's string
 * and appends to it as calls arrive; a value inside an object follows its key() call, and each
 * begin call is matched by its end call. Two helpers write a single value for the table-driven
 * string and float tests, while later tests build arrays and objects call by call, compact or
 * pretty. The last test goes through to_text, which serializes a finished nlohmann value instead.
 */
#include "runtime/json_writer.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvana::json {
namespace {

std::string compact_string(std::string_view s) {
  std::string out;
  Writer w(out);
  w.string(s);
  return out;
}

std::string compact_f64(double v) {
  std::string out;
  Writer w(out);
  w.f64(v);
  return out;
}

// Views rather than C strings, so that an input can hold a NUL byte and still keep its full
// length.
struct EscapeCase {
  std::string_view in;
  std::string_view want;
};

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  using namespace std::string_view_literals;
  const EscapeCase cases[] = {
      {"plain"sv, R"("plain")"sv},
      {""sv, R"("")"sv},
      {"say \"hi\""sv, R"("say \"hi\"")"sv},
      {"a\\b"sv, R"("a\\b")"sv},
      {"\b\t\n\f\r"sv, R"("\b\t\n\f\r")"sv},
      {"\x01\x1f\x0b\x00x"sv, R"("\u0001\u001f\u000b\u0000x")"sv},
      {"\x1a\x1b"sv, R"("\u001a\u001b")"sv},
      {"a/b</script>"sv, R"("a/b</script>")"sv},
      {"\x7f"sv, "\"\x7f\""sv},
      {"Tiếng Việt ✓ 😀"sv, "\"Tiếng Việt ✓ 😀\""sv},
      {"\u2028\u00a0"sv, "\"\u2028\u00a0\""sv},
  };
  for (const auto& c : cases) {
    // All rows share one assertion, so the trace tells which row failed.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(compact_string(c.in), c.want);
  }
}

struct FloatCase {
  double v;
  std::string_view want;
};

TEST(JsonWriter, FloatsAreShortestRoundTripWithDecimalPointOrExponent) {
  // Positional notation holds up to below 1e16 and down to 1e-5; 1e16 and 1e-6 already use an
  // exponent. Whole numbers keep ".0" so they still read as floats. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so it rounds to the even neighbour ending in 992.
  // 1234567890123456.7 is stored as .75, and .8 is enough to read that value back. NaN and both
  // infinities have no JSON form and become null.
  const FloatCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {26.0, "26.0"},
      {-3.0, "-3.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {2.5, "2.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {-1e20, "-1e20"},
      {1.2345678901234567e17, "1.2345678901234566e17"},
      {1e-5, "0.00001"},
      {2.5e-5, "0.000025"},
      {1.2345e-5, "0.000012345"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e100, "1e100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(compact_f64(c.v), c.want);
  }
}

TEST(JsonWriter, IntegersAndLiterals) {
  std::string out;
  Writer w(out);
  w.begin_array();
  w.u64(0);
  w.u64(18446744073709551615ULL);
  // Written as a subtraction because 9223372036854775808 does not fit in a long long before the
  // minus sign is applied.
  w.i64(-9223372036854775807LL - 1);
  w.i64(42);
  w.boolean(true);
  w.boolean(false);
  w.null();
  w.end_array();
  // The string is compared while the writer is still alive, so the text must be complete once the
  // last end call returns.
  EXPECT_EQ(out, "[0,18446744073709551615,-9223372036854775808,42,true,false,null]");
}

TEST(JsonWriter, CompactRecordInDeclaredOrder) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("seq");
  w.u64(7);
  w.key("raw");
  w.string("xin chào\n");
  w.key("tags");
  w.begin_array();
  w.end_array();
  w.key("meta");
  w.begin_object();
  w.end_object();
  w.key("nested");
  w.begin_array();
  w.begin_object();
  w.key("a");
  w.f64(0.5);
  w.end_object();
  // Ready-made JSON is inserted unquoted and unescaped, yet still counts as an array element: the
  // comma before it comes from the writer.
  w.raw(R"({"pre":"made"})");
  w.end_array();
  w.key("gap");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(out,
            R"({"seq":7,"raw":"xin chào\n","tags":[],"meta":{},"nested":[{"a":0.5},{"pre":"made"}],"gap":false})");
}

TEST(JsonWriter, PrettyPreferencesFileIsByteExact) {
  std::string out;
  Writer w(out, /*pretty=*/true);
  w.begin_object();
  w.key("perf_profile");
  w.string("auto");
  w.key("source");
  w.string("mic");
  w.key("language");
  w.string("vi");
  w.key("target_lang");
  w.string("auto");
  w.key("domain");
  w.string("design");
  w.key("view");
  w.string("both");
  w.key("primary_lang");
  w.string("vi");
  w.key("theme");
  w.string("dark");
  w.key("font_size");
  w.u64(26);
  w.key("save_audio_recovery");
  w.boolean(false);
  w.key("custom_glossary");
  w.string("a = b\nTiếng Việt");
  w.end_object();
  // Two spaces per level, one space after the colon, and no newline after the closing brace.
  EXPECT_EQ(out,
            "{\n"
            "  \"perf_profile\": \"auto\",\n"
            "  \"source\": \"mic\",\n"
            "  \"language\": \"vi\",\n"
            "  \"target_lang\": \"auto\",\n"
            "  \"domain\": \"design\",\n"
            "  \"view\": \"both\",\n"
            "  \"primary_lang\": \"vi\",\n"
            "  \"theme\": \"dark\",\n"
            "  \"font_size\": 26,\n"
            "  \"save_audio_recovery\": false,\n"
            "  \"custom_glossary\": \"a = b\\nTiếng Việt\"\n"
            "}");
}

TEST(JsonWriter, PrettyNestingAndEmptyContainers) {
  std::string out;
  Writer w(out, true);
  w.begin_object();
  w.key("empty_list");
  w.begin_array();
  w.end_array();
  w.key("empty_map");
  w.begin_object();
  w.end_object();
  w.key("list");
  w.begin_array();
  w.u64(1);
  w.begin_array();
  w.f64(2.5);
  w.end_array();
  w.begin_object();
  w.key("k");
  w.null();
  w.end_object();
  // An empty container as the last element: it stays "[]" on one line, whereas the one-element
  // array above is opened over three.
  w.begin_array();
  w.end_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [\n"
            "      2.5\n"
            "    ],\n"
            "    {\n"
            "      \"k\": null\n"
            "    },\n"
            "    []\n"
            "  ]\n"
            "}");

  std::string top;
  Writer t(top, true);
  t.begin_array();
  t.end_array();
  EXPECT_EQ(top, "[]");
}

TEST(JsonWriter, GenericValuesHaveKeysInByteOrderAtEveryLevel) {
  nlohmann::json v;
  v["type"] = "row";
  // Pairs that each start with a string make nlohmann build an object here. Expected order follows
  // the UTF-8 bytes: Z (0x5A), _ (0x5F), the lowercase ASCII letters, then é, whose first byte is
  // 0xC3.
  v["row"] = {{"vi", "xin chào"}, {"en", "hello"}, {"seq", 3}, {"Z", -2}, {"é", true}, {"_", nullptr}};
  v["list"] = nlohmann::json::array({1.0, 1e16, -0.0, std::nan(""), "a\"b", nlohmann::json::object()});
  EXPECT_EQ(to_text(v),
            R"({"list":[1.0,1e16,-0.0,null,"a\"b",{}],"row":{"Z":-2,"_":null,"en":"hello","seq":3,"vi":"xin chào","é":true},"type":"row"})");
  EXPECT_EQ(to_text(nlohmann::json(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(to_text(nlohmann::json(-5)), "-5");
  EXPECT_EQ(to_text(nlohmann::json()), "null");
  EXPECT_EQ(to_text(nlohmann::json::array()), "[]");
  EXPECT_EQ(to_text(nlohmann::json("\x01")), R"("\u0001")");
}

}  // namespace
}  // namespace corvana::json
