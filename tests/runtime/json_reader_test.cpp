/*
 * Checks a pull-style JSON reader by comparing the values it produces and the exact wording, path,
 * line and column of its faults. A read function is handed to parse together with a policy for
 * text after the value, and the result is either the filled record or a fault with its kind. Some
 * read functions pass a static field table to read_record, which accepts a record as an object or
 * as an array; others drive the reader themselves with begin, next and read calls. In those, a
 * false from a next call means either the end or a fault, so they finish by returning ok(). Test
 * texts are mostly kept in tables, and the loops put the text in the trace of a failure.
 */
#include "runtime/json_reader.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvana::json {
namespace {

// ---- a record shaped like the preferences: eleven fields, all with defaults ----------------------

enum class Profile { automatic, accuracy, eco };
// The order must match Profile, because read_enum yields an index into this list and read_prefs
// casts it to the enum. For example "eco" gives index 2, which is Profile::eco.
constexpr std::string_view kProfileNames[] = {"auto", "accuracy", "eco"};

// The initial values are the defaults a reader leaves in place for fields not given, so `{}` and
// `[]` must both produce exactly this record.
struct Prefs {
  Profile profile = Profile::automatic;
  std::string source = "mic";
  std::string language = "vi";
  std::string target_lang = "auto";
  std::string domain = "design";
  std::string view = "both";
  std::string primary_lang = "vi";
  std::string theme = "dark";
  // The 16-bit width sets the accepted range: 65535 is read, while 65536 is refused as an invalid
  // value with "expected u16" in the message.
  uint16_t font_size = 26;
  bool save_audio_recovery = false;
  std::string custom_glossary;

  // Compares all the members, so a read that disturbs a field the text did not mention also fails
  // the test.
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// The table order is the position of a field in the array form: `["eco", "tab"]` sets perf_profile
// and then source. The last member of an entry says whether the field is required. It is false
// throughout, so a record may leave out any field.
bool read_prefs(Reader& r, Prefs& p) {
  // The size is written out and must follow the entries. More entries than 11 do not compile, but
  // fewer would leave value-initialized entries with no name and no read function at the end.
  static constexpr std::array<Field<Prefs>, 11> kFields{{
      {"perf_profile",
       [](Reader& rd, Prefs& x) {
         // The index goes through a local, so a name that is not in the list leaves x.profile
         // unchanged.
         size_t i = 0;
         if (!rd.read_enum(i, kProfileNames)) return false;
         x.profile = static_cast<Profile>(i);
         return true;
       },
       false},
      {"source", [](Reader& rd, Prefs& x) { return rd.read_string(x.source); }, false},
      {"language", [](Reader& rd, Prefs& x) { return rd.read_string(x.language); }, false},
      {"target_lang", [](Reader& rd, Prefs& x) { return rd.read_string(x.target_lang); }, false},
      {"domain", [](Reader& rd, Prefs& x) { return rd.read_string(x.domain); }, false},
      {"view", [](Reader& rd, Prefs& x) { return rd.read_string(x.view); }, false},
      {"primary_lang", [](Reader& rd, Prefs& x) { return rd.read_string(x.primary_lang); }, false},
      {"theme", [](Reader& rd, Prefs& x) { return rd.read_string(x.theme); }, false},
      {"font_size", [](Reader& rd, Prefs& x) { return rd.read_u16(x.font_size); }, false},
      {"save_audio_recovery", [](Reader& rd, Prefs& x) { return rd.read_bool(x.save_audio_recovery); }, false},
      {"custom_glossary", [](Reader& rd, Prefs& x) { return rd.read_string(x.custom_glossary); }, false},
  }};
  // The string is the wording used after "expected" when the value is neither an object nor an
  // array, as in "invalid type: null, expected struct UserPreferences".
  return read_record(r, p, "struct UserPreferences", kFields);
}

// The views point at string literals, which live for the whole program, so the table needs no
// copies.
struct FaultCase {
  std::string_view text;
  FaultKind kind;
  std::string_view want;
};

// Turns the kind into a word so that a failed comparison prints "data" or "syntax". Anything other
// than data is shown as syntax.
std::string_view kind_name(FaultKind k) { return k == FaultKind::data ? "data" : "syntax"; }

// An ASSERT returns from the function it stands in, so a case that wrongly parses ends just this
// helper and the caller's loop goes on to the next case.
void expect_fault(std::string_view text, bool (*read)(Reader&, Prefs&), After after, FaultKind kind,
                  std::string_view want) {
  auto got = parse<Prefs>(text, read, after);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, want);
  EXPECT_EQ(kind_name(got.error().kind), kind_name(kind));
}

// Columns count bytes from 1 and restart after a newline. An unexpected character is reported at
// its own column: in `{"theme": tru}` the brace that breaks the literal is at 14. At the end of
// the text the column is that of the last byte, hence 0 for empty input. Invalid UTF-8 is reported
// at the closing quote, after the string has been scanned: with the two bytes C0 AF at columns 12
// and 13, the fault is at 14.
TEST(JsonReader, PreferencesShapedRecordFaults) {
  // A data fault for a scalar points at its last byte, so 65536 starting at column 15 is reported
  // at 19, while a wrong array or object is reported one column before its bracket. A duplicate
  // key is found before its value is read, so `"theme": 5` given second is a duplicate and not a
  // type fault. Values of unknown keys such as "x" have some messages of their own: `[1,]` there
  // gives "expected value", not "trailing comma". Literals are split after some hex escapes
  // because an escape would swallow following hex digits, like the b after \xff.
  const FaultCase cases[] = {
      {"", FaultKind::syntax, "EOF while parsing a value at line 1 column 0"},
      {"   ", FaultKind::syntax, "EOF while parsing a value at line 1 column 3"},
      {"{", FaultKind::syntax, "EOF while parsing an object at line 1 column 1"},
      {"[", FaultKind::syntax, "[0]: EOF while parsing a list at line 1 column 1"},
      {"{\"theme\"", FaultKind::syntax, "theme: EOF while parsing an object at line 1 column 8"},
      {"{\"theme\" \"x\"}", FaultKind::syntax, "theme: expected `:` at line 1 column 10"},
      {"{\"theme\": x}", FaultKind::syntax, "theme: expected value at line 1 column 11"},
      {"{\"theme\": tru}", FaultKind::syntax, "theme: expected ident at line 1 column 14"},
      {"{\"save_audio_recovery\": nul", FaultKind::syntax, "save_audio_recovery: EOF while parsing a value at line 1 column 27"},
      {"{\"save_audio_recovery\": fals", FaultKind::syntax, "save_audio_recovery: EOF while parsing a value at line 1 column 28"},
      {"{\"theme\": \"dark\" \"x\"}", FaultKind::syntax, "expected `,` or `}` at line 1 column 18"},
      {"[\"eco\" \"tab\"]", FaultKind::syntax, "[1]: expected `,` or `]` at line 1 column 8"},
      {"[\"eco\", \"tab\"", FaultKind::syntax, "[2]: EOF while parsing a list at line 1 column 13"},
      {"[\"eco\",", FaultKind::syntax, "[1]: EOF while parsing a value at line 1 column 7"},
      {"{\"theme\": \"dark\",", FaultKind::syntax, "EOF while parsing a value at line 1 column 17"},
      {"{5: 1}", FaultKind::syntax, "key must be a string at line 1 column 2"},
      {"{\"font_size\": 1,}", FaultKind::syntax, "trailing comma at line 1 column 17"},
      {"[\"eco\",]", FaultKind::syntax, "[1]: trailing comma at line 1 column 8"},
      {"{\"theme\": \"a\\x\"}", FaultKind::syntax, "theme: invalid escape at line 1 column 14"},
      {"{\"font_size\": 01}", FaultKind::syntax, "font_size: invalid number at line 1 column 16"},
      {"{\"font_size\": -}", FaultKind::syntax, "font_size: invalid number at line 1 column 16"},
      {"{\"font_size\": -", FaultKind::syntax, "font_size: EOF while parsing a value at line 1 column 15"},
      {"{\"font_size\": 1.}", FaultKind::syntax, "font_size: invalid number at line 1 column 17"},
      {"{\"font_size\": 1.", FaultKind::syntax, "font_size: EOF while parsing a value at line 1 column 16"},
      {"{\"font_size\": 1e}", FaultKind::syntax, "font_size: invalid number at line 1 column 17"},
      {"{\"font_size\": 1e+", FaultKind::syntax, "font_size: EOF while parsing a value at line 1 column 17"},
      {"{\"font_size\": 1e400}", FaultKind::syntax, "font_size: number out of range at line 1 column 19"},
      {"{\"font_size\": -1.5e309}", FaultKind::syntax, "font_size: number out of range at line 1 column 22"},
      {"{\"font_size\": 1e99999999999}", FaultKind::syntax, "font_size: number out of range at line 1 column 26"},
      {"{\"theme\": \"a\x01""\"}", FaultKind::syntax, "theme: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"theme\": \"\\udc00\"}", FaultKind::syntax, "theme: lone leading surrogate in hex escape at line 1 column 17"},
      {"{\"theme\": \"\\ud800x\"}", FaultKind::syntax, "theme: unexpected end of hex escape at line 1 column 18"},
      {"{\"theme\": \"\\ud800\\n\"}", FaultKind::syntax, "theme: unexpected end of hex escape at line 1 column 19"},
      {"{\"theme\": \"\\ud800\\u0041\"}", FaultKind::syntax, "theme: lone leading surrogate in hex escape at line 1 column 23"},
      {"{\"theme\": \"\\ud800", FaultKind::syntax, "theme: EOF while parsing a string at line 1 column 17"},
      {"{\"theme\": \"\\u12\"}", FaultKind::syntax, "theme: invalid escape at line 1 column 17"},
      {"{\"theme\": \"\\u12", FaultKind::syntax, "theme: EOF while parsing a string at line 1 column 15"},
      {"{\"theme\": \"\\", FaultKind::syntax, "theme: EOF while parsing a string at line 1 column 12"},
      {"{\"theme\": \"abc", FaultKind::syntax, "theme: EOF while parsing a string at line 1 column 14"},
      {"{\"the\x02""me\": 1}", FaultKind::syntax, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
      {"{\"x\": [1,]}", FaultKind::syntax, "x: expected value at line 1 column 10"},
      {"{\"x\": {\"a\":1,}}", FaultKind::syntax, "x: key must be a string at line 1 column 14"},
      {"{\"x\": [1 2]}", FaultKind::syntax, "x: expected `,` or `]` at line 1 column 10"},
      {"{\"x\": {\"a\" 1}}", FaultKind::syntax, "x: expected `:` at line 1 column 12"},
      {"{\"x\": {\"a\":1 \"b\"}}", FaultKind::syntax, "x: expected `,` or `}` at line 1 column 14"},
      {"{\"x\": [1, {\"a\": [", FaultKind::syntax, "x: EOF while parsing a list at line 1 column 17"},
      {"{\"x\": {\"a\": 1", FaultKind::syntax, "x: EOF while parsing an object at line 1 column 13"},
      {"{\"x\": -", FaultKind::syntax, "x: invalid number at line 1 column 7"},
      {"{\"x\": 1.}", FaultKind::syntax, "x: invalid number at line 1 column 9"},
      {"{\"x\": \"a\x01""\"}", FaultKind::syntax, "x: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"x\": \"\\q\"}", FaultKind::syntax, "x: invalid escape at line 1 column 9"},
      {"{\"x\": nul}", FaultKind::syntax, "x: expected ident at line 1 column 10"},
      {"{\"x\": @}", FaultKind::syntax, "x: expected value at line 1 column 7"},
      {"{\"perf_profile\": 5}", FaultKind::syntax, "perf_profile: expected value at line 1 column 18"},
      {"{\"perf_profile\": null}", FaultKind::syntax, "perf_profile: expected value at line 1 column 18"},
      {"{\"perf_profile\": {}}", FaultKind::syntax, "perf_profile: expected value at line 1 column 19"},
      {"{\"perf_profile\": {\"eco\": null, \"auto\": null}}", FaultKind::syntax, "perf_profile: expected value at line 1 column 29"},
      {"{\"perf_profile\": {\"eco\" null}}", FaultKind::syntax, "perf_profile: expected `:` at line 1 column 25"},
      {"{\"perf_profile\": {\"eco\": nul}}", FaultKind::syntax, "perf_profile.eco: expected ident at line 1 column 29"},
      {"{\"perf_profile\": {\"eco\": null", FaultKind::syntax, "perf_profile: EOF while parsing an object at line 1 column 29"},
      {"{}x", FaultKind::syntax, "trailing characters at line 1 column 3"},
      {"{\"font_size\": 30} x", FaultKind::syntax, "trailing characters at line 1 column 19"},
      {"{} {}", FaultKind::syntax, "trailing characters at line 1 column 4"},
      {"\xef""\xbb""\xbf""{}", FaultKind::syntax, "expected value at line 1 column 1"},
      {"{\n  \"font_size\": 26,\n  \"theme\": \"dark\",\n}", FaultKind::syntax, "trailing comma at line 4 column 1"},
      {"[\"auto\",\"mic\",\"vi\",\"auto\",\"design\",\"both\",\"vi\",\"dark\",26,false,\"\",1]", FaultKind::syntax, "trailing characters at line 1 column 67"},
      {"[\"auto\",\"mic\",\"vi\",\"auto\",\"design\",\"both\",\"vi\",\"dark\",26,false,\"\", ]", FaultKind::syntax, "trailing comma at line 1 column 68"},
      {"[\"auto\",\"mic\",\"vi\",\"auto\",\"design\",\"both\",\"vi\",\"dark\",26,false,\"\" 1]", FaultKind::syntax, "trailing characters at line 1 column 67"},
      {"[\"auto\",\"mic\",\"vi\",\"auto\",\"design\",\"both\",\"vi\",\"dark\",26,false,\"\",", FaultKind::syntax, "trailing characters at line 1 column 66"},
      {"[\"auto\",\"mic\",\"vi\",\"auto\",\"design\",\"both\",\"vi\",\"dark\",26,false,\"\"", FaultKind::syntax, "EOF while parsing a list at line 1 column 65"},
      {"{\"font_size\":26.0}", FaultKind::data, "font_size: invalid type: floating point `26.0`, expected u16 at line 1 column 17"},
      {"{\"font_size\": 26.0}", FaultKind::data, "font_size: invalid type: floating point `26.0`, expected u16 at line 1 column 18"},
      {"{\"font_size\": 2e1}", FaultKind::data, "font_size: invalid type: floating point `20.0`, expected u16 at line 1 column 17"},
      {"{\"font_size\": -0}", FaultKind::data, "font_size: invalid type: floating point `-0.0`, expected u16 at line 1 column 16"},
      {"{\"font_size\": -0.0}", FaultKind::data, "font_size: invalid type: floating point `-0.0`, expected u16 at line 1 column 18"},
      {"{\"font_size\": 1e20}", FaultKind::data, "font_size: invalid type: floating point `100000000000000000000.0`, expected u16 at line 1 column 18"},
      {"{\"font_size\": 1.5e-7}", FaultKind::data, "font_size: invalid type: floating point `0.00000015`, expected u16 at line 1 column 20"},
      {"{\"font_size\": 0.1}", FaultKind::data, "font_size: invalid type: floating point `0.1`, expected u16 at line 1 column 17"},
      {"{\"font_size\": -1}", FaultKind::data, "font_size: invalid value: integer `-1`, expected u16 at line 1 column 16"},
      {"{\"font_size\": 65536}", FaultKind::data, "font_size: invalid value: integer `65536`, expected u16 at line 1 column 19"},
      {"{\"font_size\": -9223372036854775808}", FaultKind::data, "font_size: invalid value: integer `-9223372036854775808`, expected u16 at line 1 column 34"},
      {"{\"font_size\": -9223372036854775809}", FaultKind::data, "font_size: invalid type: floating point `-9223372036854776000.0`, expected u16 at line 1 column 34"},
      {"{\"font_size\": \"26\"}", FaultKind::data, "font_size: invalid type: string \"26\", expected u16 at line 1 column 18"},
      {"{\"font_size\": null}", FaultKind::data, "font_size: invalid type: null, expected u16 at line 1 column 18"},
      {"{\"font_size\": true}", FaultKind::data, "font_size: invalid type: boolean `true`, expected u16 at line 1 column 18"},
      {"{\"font_size\": false}", FaultKind::data, "font_size: invalid type: boolean `false`, expected u16 at line 1 column 19"},
      {"{\"font_size\": [1]}", FaultKind::data, "font_size: invalid type: sequence, expected u16 at line 1 column 14"},
      {"{\"font_size\": {}}", FaultKind::data, "font_size: invalid type: map, expected u16 at line 1 column 14"},
      {"{\"save_audio_recovery\": \"true\"}", FaultKind::data, "save_audio_recovery: invalid type: string \"true\", expected a boolean at line 1 column 30"},
      {"{\"save_audio_recovery\": 1}", FaultKind::data, "save_audio_recovery: invalid type: integer `1`, expected a boolean at line 1 column 25"},
      {"{\"theme\": 5}", FaultKind::data, "theme: invalid type: integer `5`, expected a string at line 1 column 11"},
      {"{\"theme\": null}", FaultKind::data, "theme: invalid type: null, expected a string at line 1 column 14"},
      {"{\"theme\": [\"dark\"]}", FaultKind::data, "theme: invalid type: sequence, expected a string at line 1 column 10"},
      {"{\"font_size\": \"a\\\"b\\\\c\\n\\t\\u0000\\u0007\\u00e9\\u0301\\u00a0\"}", FaultKind::data, "font_size: invalid type: string \"a\\\"b\\\\c\\n\\t\\0\\u{7}é\\u{301}\\u{a0}\", expected u16 at line 1 column 57"},
      {"{\"perf_profile\": \"Eco\"}", FaultKind::data, "perf_profile: unknown variant `Eco`, expected one of `auto`, `accuracy`, `eco` at line 1 column 22"},
      {"{\"perf_profile\": {\"Accuracy\": null}}", FaultKind::data, "perf_profile: unknown variant `Accuracy`, expected one of `auto`, `accuracy`, `eco` at line 1 column 28"},
      {"{\"perf_profile\": {\"eco\": 5}}", FaultKind::data, "perf_profile.eco: invalid type: integer `5`, expected unit at line 1 column 26"},
      {"{\"perf_profile\": {\"eco\": \"x\"}}", FaultKind::data, "perf_profile.eco: invalid type: string \"x\", expected unit at line 1 column 28"},
      {"{\"perf_profile\": {5: null}}", FaultKind::data, "perf_profile: invalid type: integer `5`, expected variant identifier at line 1 column 19"},
      {"{\"theme\": \"dark\", \"theme\": \"light\"}", FaultKind::data, "duplicate field `theme` at line 1 column 25"},
      {"{\"theme\": \"dark\", \"theme\" : \"light\"}", FaultKind::data, "duplicate field `theme` at line 1 column 26"},
      {"{\"theme\": \"dark\", \"theme\": 5}", FaultKind::data, "duplicate field `theme` at line 1 column 25"},
      {"5", FaultKind::data, "invalid type: integer `5`, expected struct UserPreferences at line 1 column 1"},
      {"-7", FaultKind::data, "invalid type: integer `-7`, expected struct UserPreferences at line 1 column 2"},
      {" 1.5 ", FaultKind::data, "invalid type: floating point `1.5`, expected struct UserPreferences at line 1 column 4"},
      {"\"abc\"", FaultKind::data, "invalid type: string \"abc\", expected struct UserPreferences at line 1 column 5"},
      {"null", FaultKind::data, "invalid type: null, expected struct UserPreferences at line 1 column 4"},
      {"true", FaultKind::data, "invalid type: boolean `true`, expected struct UserPreferences at line 1 column 4"},
      {"[\"eco\", 5]", FaultKind::data, "[1]: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"[\"Eco\"]", FaultKind::data, "[0]: unknown variant `Eco`, expected one of `auto`, `accuracy`, `eco` at line 1 column 6"},
      {"{\n  \"theme\": \"dark\",\n  \"font_size\": 26.5\n}", FaultKind::data, "font_size: invalid type: floating point `26.5`, expected u16 at line 3 column 19"},
      {"{\"theme\": \"a\xff""b\"}", FaultKind::syntax, "theme: invalid unicode code point at line 1 column 15"},
      {"{\"theme\": \"\xed\xa0\x80\"}", FaultKind::syntax, "theme: invalid unicode code point at line 1 column 15"},
      {"{\"theme\": \"\xc0\xaf\"}", FaultKind::syntax, "theme: invalid unicode code point at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // whitespace_only is needed for the cases with extra text, such as `{}x`, which would be
    // accepted if the rest were ignored.
    expect_fault(c.text, read_prefs, After::whitespace_only, c.kind, c.want);
  }
}

// Holds a whole expected record rather than single fields, so a case also states that everything
// else keeps its default.
struct PrefsCase {
  std::string_view text;
  Prefs want;
};

// Builds an expected record from the defaults plus one change, so the table lists just what
// differs. The parameter is auto, which accepts a different lambda type in every case.
Prefs with(auto change) {
  Prefs p;
  change(p);
  return p;
}

TEST(JsonReader, PreferencesShapedRecordReads) {
  const PrefsCase cases[] = {
      {"{}", Prefs{}},
      {"[]", Prefs{}},
      {" \t\r\n{ } \n", Prefs{}},
      {R"({"font_size": 30})", with([](Prefs& p) { p.font_size = 30; })},
      {R"({"font_size": 0})", with([](Prefs& p) { p.font_size = 0; })},
      {R"({"font_size": 65535})", with([](Prefs& p) { p.font_size = 65535; })},
      {R"(["eco", "tab", "en"])", with([](Prefs& p) {
         p.profile = Profile::eco;
         p.source = "tab";
         p.language = "en";
       })},
      {R"(["accuracy","a","b","c","d","e","f","light",54,true,"g"])", with([](Prefs& p) {
         p.profile = Profile::accuracy;
         p.source = "a";
         p.language = "b";
         p.target_lang = "c";
         p.domain = "d";
         p.view = "e";
         p.primary_lang = "f";
         p.theme = "light";
         p.font_size = 54;
         p.save_audio_recovery = true;
         p.custom_glossary = "g";
       })},
      {R"({"perf_profile": {"accuracy": null}})", with([](Prefs& p) { p.profile = Profile::accuracy; })},
      {R"({"perf_profile": { "eco" : null }})", with([](Prefs& p) { p.profile = Profile::eco; })},
      {R"({"perf_profile": "eco"})", with([](Prefs& p) { p.profile = Profile::eco; })},
      {R"({"Theme": 5, "THEME": [1, {"a": null}], "font": {"size": -1.5e999}, "theme": "light"})",
       with([](Prefs& p) { p.theme = "light"; })},
      {R"({"the\u006de": "light"})", with([](Prefs& p) { p.theme = "light"; })},
      {R"({"custom_glossary": "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 \u0000"})",
       with([](Prefs& p) { p.custom_glossary = std::string("a\"\\/\b\f\n\r\t\u00e9\U0001F600 \0", 17); })},
      {"{\"custom_glossary\": \"Tiếng Việt 日本語\"}", with([](Prefs& p) { p.custom_glossary = "Tiếng Việt 日本語"; })},
      // Skipped values are checked for form only.
      {R"({"x": "\udc00 \ud800", "y": 1e999999, "z": -0})", Prefs{}},
      {"{\"x\": \"\xff\"}", Prefs{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse<Prefs>(c.text, read_prefs, After::whitespace_only);
    // The fault text is streamed only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_TRUE(*got == c.want);
  }
}

// Calls read_prefs on a record filled beforehand, which parse does not allow as it takes no record
// from the caller. The theme must survive, which shows that read_record writes the fields it meets
// and does not reset the others.
TEST(JsonReader, FieldsNotGivenKeepTheValueTheRecordHeld) {
  Prefs p;
  p.theme = "light";
  p.font_size = 40;
  Reader r(R"({"font_size": 30})");
  ASSERT_TRUE(read_prefs(r, p));
  EXPECT_EQ(p.theme, "light");
  EXPECT_EQ(p.font_size, 30);
}

// The policy concerns only what follows a complete value. Under ignore even an invalid byte after
// `{}` is accepted, but an object cut short before its closing brace is still a fault.
TEST(JsonReader, AfterPolicyDecidesAboutTextAfterTheValue) {
  struct Case {
    std::string_view text;
    After after;
    // nullopt means the text must be accepted; otherwise this is the exact fault text.
    std::optional<std::string_view> fault;
  };
  const Case cases[] = {
      {"{} \t\r\n", After::whitespace_only, std::nullopt},
      {"{}x", After::whitespace_only, "trailing characters at line 1 column 3"},
      {"{}\n\n  {}", After::whitespace_only, "trailing characters at line 3 column 3"},
      {R"({"font_size": 30} x)", After::ignore, std::nullopt},
      {"{} {", After::ignore, std::nullopt},
      {"[]]]", After::ignore, std::nullopt},
      {"{}\xff", After::ignore, std::nullopt},
      // The value itself is still read whole.
      {R"({"font_size": 30)", After::ignore, "EOF while parsing an object at line 1 column 16"},
      {"", After::ignore, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse<Prefs>(c.text, read_prefs, c.after);
    if (c.fault) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, *c.fault);
      // The table holds no kind, because the faults listed in it are all syntax faults.
      EXPECT_EQ(got.error().kind, FaultKind::syntax);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error().text;
    }
  }
  // Checks that the value before the ignored text is really delivered, not merely that parsing
  // succeeds.
  auto font = parse<Prefs>(R"({"font_size": 30} x)", read_prefs, After::ignore);
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->font_size, 30);
}

// ---- a record shaped like the transcript row: required fields and two with defaults ------------

struct Row {
  // The members that may be missing from the text, target_lang and translated, start out empty,
  // and that is what a row without them is expected to hold.
  uint64_t seq = 0, start_ms = 0, end_ms = 0;
  std::string source, lang, raw, vi, en, target_lang, translated, status, provider, model;
  uint64_t stt_ms = 0;
  bool review = false, gap = false;
  std::string error;
};

// The member pointer is a template argument, so every field gets its own plain function without
// captures, whose address can go into the constexpr table. The member must be a std::string, since
// read_string writes straight into it.
template <auto M>
bool text_field(Reader& r, Row& row) {
  return r.read_string(row.*M);
}
// The same scheme for unsigned 64-bit members; a member of another type would not bind to what
// read_u64 fills.
template <auto M>
bool u64_field(Reader& r, Row& row) {
  return r.read_u64(row.*M);
}
template <auto M>
bool bool_field(Reader& r, Row& row) {
  return r.read_bool(row.*M);
}

// Fifteen of the seventeen fields are required; target_lang and translated, at positions 8 and 9,
// are not. The table order also decides which missing field is named: with both model and error
// absent, the fault names model.
bool read_row(Reader& r, Row& row) {
  static constexpr std::array<Field<Row>, 17> kFields{{
      {"seq", u64_field<&Row::seq>, true},
      {"start_ms", u64_field<&Row::start_ms>, true},
      {"end_ms", u64_field<&Row::end_ms>, true},
      {"source", text_field<&Row::source>, true},
      {"lang", text_field<&Row::lang>, true},
      {"raw", text_field<&Row::raw>, true},
      {"vi", text_field<&Row::vi>, true},
      {"en", text_field<&Row::en>, true},
      {"target_lang", text_field<&Row::target_lang>, false},
      {"translated", text_field<&Row::translated>, false},
      {"status", text_field<&Row::status>, true},
      {"provider", text_field<&Row::provider>, true},
      {"model", text_field<&Row::model>, true},
      {"stt_ms", u64_field<&Row::stt_ms>, true},
      {"review", bool_field<&Row::review>, true},
      {"gap", bool_field<&Row::gap>, true},
      {"error", text_field<&Row::error>, true},
  }};
  return read_record(r, row, "struct SubtitleRow", kFields);
}

// Runs parallel to kRowValues and to the table in read_row. Changing the order in one place means
// changing it in all three, or row_array would put values under the wrong fields.
constexpr std::string_view kRowKeys[] = {"seq", "start_ms", "end_ms", "source", "lang", "raw",
                                         "vi", "en", "target_lang", "translated", "status", "provider",
                                         "model", "stt_ms", "review", "gap", "error"};
// The entries are pieces of JSON text, not plain values, so strings carry their own quotes and
// numbers and booleans do not.
constexpr std::string_view kRowValues[] = {"7", "100", "900", "\"mic\"", "\"vi\"", "\"xin chào\"",
                                           "\"xin chào\"", "\"hello\"", "\"en\"", "\"hello\"", "\"done\"",
                                           "\"whisper\"", "\"base\"", "42", "false", "true", "\"\""};

// The row as an object, leaving out `skip` keys and putting `seq_value` in for seq.
std::string row_object(std::initializer_list<std::string_view> skip = {}, std::string_view seq_value = "7") {
  std::string out = "{";
  for (size_t i = 0; i < 17; ++i) {
    if (std::find(skip.begin(), skip.end(), kRowKeys[i]) != skip.end()) continue;
    // Tests whether anything has been written rather than whether i is above 0, because the first
    // keys may be skipped and a comma right after the brace would be invalid.
    if (out.size() > 1) out += ", ";
    // seq_value is inserted as raw JSON, so a caller can pass `null`, `1.5` or a quoted string to
    // provoke a fault in the first field.
    out += "\"" + std::string(kRowKeys[i]) + "\": " + std::string(i == 0 ? seq_value : kRowValues[i]);
  }
  return out + "}";
}

// The first n values in field order. The index wraps at 17, so n = 18 appends the first value, 7,
// as a surplus element, and n = 0 gives `[]`.
std::string row_array(size_t n, std::string_view first = "7") {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += i == 0 ? std::string(first) : std::string(kRowValues[i % 17]);
  }
  return out + "]";
}

// Builds the expected message for a fault at the last byte. It fits single-line text only, since
// it fixes the line at 1: `{"seq": 1}` has ten bytes, so the column is 10.
std::string at_end(std::string_view msg, std::string_view text) {
  return std::string(msg) + " at line 1 column " + std::to_string(text.size());
}

TEST(JsonReader, RowShapedRecordReadsBothForms) {
  // The same row as an object, as an array and as an array with whitespace around it must give the
  // same values, so one set of checks serves all three.
  for (const std::string& text : {row_object(), row_array(17), " " + row_array(17) + " \n"}) {
    SCOPED_TRACE(text);
    auto row = parse<Row>(text, read_row, After::whitespace_only);
    ASSERT_TRUE(row.has_value()) << row.error().text;
    EXPECT_EQ(row->seq, 7u);
    EXPECT_EQ(row->end_ms, 900u);
    EXPECT_EQ(row->raw, "xin chào");
    EXPECT_EQ(row->target_lang, "en");
    EXPECT_EQ(row->stt_ms, 42u);
    EXPECT_FALSE(row->review);
    EXPECT_TRUE(row->gap);
    EXPECT_EQ(row->error, "");
  }
  // Leaving out the two fields that are not required must succeed and leave them empty.
  auto defaults = parse<Row>(row_object({"target_lang", "translated"}), read_row, After::whitespace_only);
  ASSERT_TRUE(defaults.has_value()) << defaults.error().text;
  EXPECT_EQ(defaults->target_lang, "");
  EXPECT_EQ(defaults->translated, "");

  // substr(1) drops the row's own opening brace, so the unknown members come first in one joined
  // object. They hold nested values, null and an empty array, all to be skipped before seq is
  // read.
  auto extra = parse<Row>(R"({"zz": {"a": [1, null]}, "q": null, "w": [], )" + row_object().substr(1), read_row,
                          After::whitespace_only);
  EXPECT_TRUE(extra.has_value());

  // The largest 64-bit unsigned value. It has to be read as an integer, since a double could not
  // hold it exactly.
  auto max = parse<Row>(row_object({}, "18446744073709551615"), read_row, After::whitespace_only);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->seq, 18446744073709551615ULL);
}

TEST(JsonReader, RowShapedRecordFaults) {
  // Owns its strings, unlike the tables of views elsewhere, because these texts and messages are
  // built at run time, some as temporaries.
  struct Case {
    std::string text;
    FaultKind kind;
    std::string want;
  };
  const std::string no_error = row_object({"error"});
  // Two required fields are missing here, to check that the one earlier in the table is reported.
  const std::string no_model_no_error = row_object({"model", "error"});
  const std::string only_seq = R"({"seq": 1})";
  // Position 1 is just after the opening brace, so the added gap comes first and the row's regular
  // one becomes the duplicate. The expected column is therefore found with rfind, plus 5 to get
  // from a zero-based start to the one-based column of the closing quote.
  const std::string twice = row_object().insert(1, R"("gap": false, )");
  const std::string line_x = row_object() + "x";
  const std::string seq_null = row_object({}, "null");
  // Leaves out the regular error field before adding the null one, so the fault is about the type
  // and not about a duplicate.
  const std::string error_null = row_object({"error"}).insert(1, R"("error": null, )");
  // A short array is reported with the position of the first required field it lacks, not with its
  // own length. With 8 elements, fields 8 and 9 may be absent and field 10 is required, so arrays
  // of 8, 9 and 10 elements all say "invalid length 10". With 16, the missing field is 16 itself.
  const std::string a16 = row_array(16), a8 = row_array(8), a9 = row_array(9), a10 = row_array(10);
  const std::string a0 = row_array(0), a1 = row_array(1);
  const std::string a18 = row_array(18);
  // The index size() - 1 is that of the closing bracket, so the comma lands right before it.
  const std::string a17_comma = row_array(17).insert(row_array(17).size() - 1, ",");
  const std::string neg_first = row_array(17, "-1");
  // The seq cases mark the limits of u64. -1 is an integer out of range, hence "invalid value",
  // while 18446744073709551616 is one above the maximum and is treated as a floating point number,
  // hence "invalid type". A whole number written as 2.0 is refused as well. In the 18-element
  // array the surplus 7 stands one byte before the closing bracket, which gives the column size()
  // - 1.
  const Case cases[] = {
      {no_error, FaultKind::data, at_end("missing field `error`", no_error)},
      {no_model_no_error, FaultKind::data, at_end("missing field `model`", no_model_no_error)},
      {only_seq, FaultKind::data, at_end("missing field `start_ms`", only_seq)},
      {twice, FaultKind::data, "duplicate field `gap` at line 1 column " + std::to_string(twice.rfind("\"gap\"") + 5)},
      {line_x, FaultKind::syntax, at_end("trailing characters", line_x)},
      {"", FaultKind::syntax, "EOF while parsing a value at line 1 column 0"},
      {"   ", FaultKind::syntax, "EOF while parsing a value at line 1 column 3"},
      {"\"row\"", FaultKind::data, "invalid type: string \"row\", expected struct SubtitleRow at line 1 column 5"},
      {row_object({}, "-1"), FaultKind::data, "seq: invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {row_object({}, "1.5"), FaultKind::data, "seq: invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
      {row_object({}, "2.0"), FaultKind::data, "seq: invalid type: floating point `2.0`, expected u64 at line 1 column 11"},
      {row_object({}, "\"7\""), FaultKind::data, "seq: invalid type: string \"7\", expected u64 at line 1 column 11"},
      {row_object({}, "18446744073709551616"), FaultKind::data,
       "seq: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 28"},
      {seq_null, FaultKind::data, "seq: invalid type: null, expected u64 at line 1 column 12"},
      {error_null, FaultKind::data, "error: invalid type: null, expected a string at line 1 column 14"},
      {a0, FaultKind::data, "invalid length 0, expected struct SubtitleRow with 17 elements at line 1 column 2"},
      {a1, FaultKind::data, at_end("invalid length 1, expected struct SubtitleRow with 17 elements", a1)},
      {a8, FaultKind::data, at_end("invalid length 10, expected struct SubtitleRow with 17 elements", a8)},
      {a9, FaultKind::data, at_end("invalid length 10, expected struct SubtitleRow with 17 elements", a9)},
      {a10, FaultKind::data, at_end("invalid length 10, expected struct SubtitleRow with 17 elements", a10)},
      {a16, FaultKind::data, at_end("invalid length 16, expected struct SubtitleRow with 17 elements", a16)},
      {a18, FaultKind::syntax, "trailing characters at line 1 column " + std::to_string(a18.size() - 1)},
      {a17_comma, FaultKind::syntax, at_end("trailing comma", a17_comma)},
      {neg_first, FaultKind::data, "[0]: invalid value: integer `-1`, expected u64 at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse<Row>(c.text, read_row, After::whitespace_only);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.want);
    EXPECT_EQ(kind_name(got.error().kind), kind_name(c.kind));
  }
  // The same text with the letter after it is accepted when nothing after the value is examined.
  EXPECT_TRUE(parse<Row>(line_x, read_row, After::ignore).has_value());
}

// ---- a request record whose optional field has no default ---------------------------------------

struct Req {
  std::string source;
  // An empty optional stands for both an absent field and an explicit null; the reader does not
  // tell the two apart here.
  std::optional<std::string> target_lang;
  std::optional<std::string> domain;
};

// The fourth member of an entry, set for target_lang and left at its default for domain, concerns
// the array form. Neither field is required in an object, but `["mic"]` is refused because
// position 1 must be present, even if as null, whereas `["mic", "en"]` is accepted without domain.
bool read_req(Reader& r, Req& q) {
  static constexpr std::array<Field<Req>, 3> kFields{{
      {"source", [](Reader& rd, Req& x) { return rd.read_string(x.source); }, true},
      {"target_lang", [](Reader& rd, Req& x) { return rd.read_optional_string(x.target_lang); }, false, true},
      {"domain", [](Reader& rd, Req& x) { return rd.read_optional_string(x.domain); }, false},
  }};
  return read_record(r, q, "struct StartReq", kFields);
}

TEST(JsonReader, OptionalFieldsMayBeNullOrAbsentButArraysMustHoldThem) {
  auto obj = parse<Req>(R"({"source": "mic"})", read_req, After::whitespace_only);
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->target_lang, std::nullopt);
  auto nulls = parse<Req>(R"({"source": "mic", "target_lang": null, "domain": "x"})", read_req, After::ignore);
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->target_lang, std::nullopt);
  EXPECT_EQ(nulls->domain, "x");
  auto given = parse<Req>(R"(["mic", "en"])", read_req, After::ignore);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->target_lang, "en");
  EXPECT_EQ(given->domain, std::nullopt);
  EXPECT_TRUE(parse<Req>(R"(["mic", null, null])", read_req, After::ignore).has_value());

  // The last case uses After::ignore like the others and still fails, because a fourth element
  // lies inside the array and so belongs to the value. It starts at column 21, where the fault is
  // placed.
  const FaultCase cases[] = {
      {R"(["mic"])", FaultKind::data, "invalid length 1, expected struct StartReq with 3 elements at line 1 column 7"},
      {R"({})", FaultKind::data, "missing field `source` at line 1 column 2"},
      {R"({"source":"mic","target_lang":5})", FaultKind::data,
       "target_lang: invalid type: integer `5`, expected a string at line 1 column 31"},
      {R"({"source":"mic","target_lang":nil})", FaultKind::syntax,
       "target_lang: expected ident at line 1 column 32"},
      {R"(["mic", null, null, null])", FaultKind::syntax, "trailing characters at line 1 column 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse<Req>(c.text, read_req, After::ignore);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.want);
    EXPECT_EQ(kind_name(got.error().kind), kind_name(c.kind));
  }
}

// ---- hand-written readers: containers, paths, depth ---------------------------------------------

struct Item {
  std::string name;
  // Not required by read_item, so an item given by name alone keeps 0.
  uint64_t n = 0;
};

// Going through read_record lets list elements take either form, so `{"name": "a"}` and `["b", 2]`
// can stand side by side in one array.
bool read_item(Reader& r, Item& it) {
  static constexpr std::array<Field<Item>, 2> kFields{{
      {"name", [](Reader& rd, Item& x) { return rd.read_string(x.name); }, true},
      {"n", [](Reader& rd, Item& x) { return rd.read_u64(x.n); }, false},
  }};
  return read_record(r, it, "struct Item", kFields);
}

struct Doc {
  std::vector<Item> items;
  uint64_t count = 0;
};

// next_element returns false at the closing bracket and also on a fault such as a trailing comma.
// The final ok() tells these apart; returning true there would hide the fault. The new item is
// added before it is read, so a failed read leaves a partly filled last element in the vector.
bool read_items(Reader& r, std::vector<Item>& items) {
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    if (!read_item(r, items.emplace_back())) return false;
  }
  return r.ok();
}

// Shows three ways to deal with a member: read it, skip it with skip_value, or leave it untouched
// so that next_member skips it on the following call. Unlike read_record, this loop does not check
// for duplicate or missing keys.
bool read_doc(Reader& r, Doc& d) {
  if (!r.begin_object()) return false;
  std::string key;
  while (r.next_member(key)) {
    if (key == "items") {
      if (!read_items(r, d.items)) return false;
    } else if (key == "count") {
      if (!r.read_u64(d.count)) return false;
      // Compares with the items read so far, so the text must give items before count. data_fault
      // adds the path and position itself: with one item and a count of 3, the message starts with
      // "count: " and points at the 3.
      if (d.count != d.items.size()) return r.data_fault("invalid value: count does not match the items");
    } else if (key == "unread") {
      // Left for next_member to skip.
    } else if (!r.skip_value()) {
      return false;
    }
  }
  return r.ok();
}

TEST(JsonReader, HandWrittenReadersGetPathsInFaults) {
  // Covers the branches of read_doc in one text: items in both forms, the member left unread, a
  // matching count and an unknown key.
  auto good = parse<Doc>(R"({"items": [{"name": "a"}, ["b", 2]], "unread": [1, {"x": 2}], "count": 2, "z": 0})",
                         read_doc, After::whitespace_only);
  ASSERT_TRUE(good.has_value()) << good.error().text;
  ASSERT_EQ(good->items.size(), 2u);
  EXPECT_EQ(good->items[1].name, "b");
  EXPECT_EQ(good->items[1].n, 2u);

  struct Case {
    std::string_view text;
    FaultKind kind;
    std::string_view want;
  };
  // Paths combine keys and indexes, as in items[2].name. A `?` takes the place of the key when the
  // fault lies between two members, where no key applies. A missing or duplicate field belongs to
  // the item and not to a member, so the path stops at items[0]. For `[]` the column is 0 because
  // the mismatch is reported before the bracket is consumed.
  const Case cases[] = {
      {R"({"items": [{"name": "a"}, {"name": "b"}, {"name": 5}]})", FaultKind::data,
       "items[2].name: invalid type: integer `5`, expected a string at line 1 column 51"},
      {R"({"items": [{"name": "a" "n": 1}]})", FaultKind::syntax,
       "items[0].?: expected `,` or `}` at line 1 column 25"},
      {R"({"items": [{"n": 1}]})", FaultKind::data, "items[0]: missing field `name` at line 1 column 19"},
      {R"({"items": [{"name": "a", "name": "b"}]})", FaultKind::data,
       "items[0]: duplicate field `name` at line 1 column 31"},
      {R"({"items": {}})", FaultKind::data, "items: invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"items": [{"name": "a"},]})", FaultKind::syntax, "items[1]: trailing comma at line 1 column 26"},
      {R"({"items": [{"name": "a"}], "count": 3})", FaultKind::data,
       "count: invalid value: count does not match the items at line 1 column 37"},
      {R"({"unread": [1 2]})", FaultKind::syntax, "unread: expected `,` or `]` at line 1 column 15"},
      {R"([])", FaultKind::data, "invalid type: sequence, expected a map at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse<Doc>(c.text, read_doc, After::whitespace_only);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.want);
    EXPECT_EQ(kind_name(got.error().kind), kind_name(c.kind));
  }

  // The same list reader used at the top level: the path then begins with the index, without a key
  // before it.
  auto top = parse<std::vector<Item>>(R"([{"name": "a"}, 5])", read_items, After::whitespace_only);
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().text, "[1]: invalid type: integer `5`, expected struct Item at line 1 column 17");
}

// An empty record, there because parse needs a type to fill; the depth tests are about success or
// failure alone.
struct Depth {};

// Sends the whole text through the skipping code, which tracks no path.
bool skip_all(Reader& r, Depth&) { return r.skip_value(); }

// Recurses once for each array level, so the nesting is walked by begin_array and next_element
// instead of skip_value. It accepts nothing but arrays.
bool nest(Reader& r) {
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    if (!nest(r)) return false;
  }
  return r.ok();
}
bool nest_all(Reader& r, Depth&) { return nest(r); }

TEST(JsonReader, NestingIsLimitedTo128Levels) {
  // n nested arrays, or n nested objects ({"a":{"a":{}}} for 3).
  auto nested = [](size_t n, char open, char close) {
    // The array form uses n brackets on each side. The object form below has n - 1 openings around
    // an innermost `{}`, so it needs n of at least 1.
    if (open == '[') return std::string(n, '[') + std::string(n, ']');
    std::string s;
    for (size_t i = 0; i + 1 < n; ++i) s += "{\"a\":";
    return s + "{}" + std::string(n - 1, close);
  };
  // Both ways through the reader have to stop at the same depth: 128 levels pass and the 129th
  // bracket is refused, at column 129.
  for (auto read : {skip_all, nest_all}) {
    EXPECT_TRUE(parse<Depth>(nested(128, '[', ']'), read, After::whitespace_only).has_value());
    auto deep = parse<Depth>(nested(129, '[', ']'), read, After::whitespace_only);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().kind, FaultKind::syntax);
    std::string path;
    // Reading element by element records one "[0]" for each of the 128 arrays entered, while the
    // skipping reader has no path to report.
    if (read == nest_all) {
      for (int i = 0; i < 128; ++i) path += "[0]";
      path += ": ";
    }
    EXPECT_EQ(deep.error().text, path + "recursion limit exceeded at line 1 column 129");
  }
  EXPECT_TRUE(parse<Depth>(nested(128, '{', '}'), skip_all, After::whitespace_only).has_value());
  auto deep_objects = parse<Depth>(nested(129, '{', '}'), skip_all, After::whitespace_only);
  ASSERT_FALSE(deep_objects.has_value());
  // Each outer level is the five bytes `{"a":`, so the brace that opens level 129 is at column 128
  // * 5 + 1 = 641.
  EXPECT_EQ(deep_objects.error().text, "recursion limit exceeded at line 1 column " + std::to_string(128 * 5 + 1));

  // The record itself is one level.
  std::string ok_member = R"({"x": )" + nested(127, '[', ']') + "}";
  EXPECT_TRUE(parse<Prefs>(ok_member, read_prefs, After::whitespace_only).has_value());
  // The record takes one level and the arrays 128, which is one too many. The prefix `{"x": ` has
  // six bytes, so the 128th bracket stands at column 134.
  auto deep_member = parse<Prefs>(R"({"x": )" + nested(128, '[', ']') + "}", read_prefs, After::whitespace_only);
  ASSERT_FALSE(deep_member.has_value());
  EXPECT_EQ(deep_member.error().text, "x: recursion limit exceeded at line 1 column 134");
}

TEST(JsonReader, ScalarReadsAndOptionals) {
  // One reader walks this array from start to end, so the reads below must match its thirteen
  // elements in order; adding or moving an element shifts the ones after it.
  Reader r(R"([-2147483648, 4294967295, -9223372036854775808, 1e2, -0.5, 3, null, "x", null, 9, null, true, null])");
  ASSERT_TRUE(r.begin_array());
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  double f64 = 0;
  float f32 = 0;
  // Starts with a value so that reading null is seen to clear it, not merely to leave an empty
  // optional empty.
  std::optional<std::string> os = "keep";
  std::optional<uint64_t> ou;
  std::optional<bool> ob;
  // next_element moves to the element and must succeed before a read. The && keeps the read from
  // running when there is no element.
  ASSERT_TRUE(r.next_element() && r.read_i32(i32));
  EXPECT_EQ(i32, INT32_MIN);
  ASSERT_TRUE(r.next_element() && r.read_u32(u32));
  EXPECT_EQ(u32, UINT32_MAX);
  ASSERT_TRUE(r.next_element() && r.read_i64(i64));
  EXPECT_EQ(i64, INT64_MIN);
  ASSERT_TRUE(r.next_element() && r.read_f64(f64));
  EXPECT_EQ(f64, 100.0);
  ASSERT_TRUE(r.next_element() && r.read_f32(f32));
  EXPECT_EQ(f32, -0.5f);
  // An integer literal is accepted for a double, although the reverse, 26.0 for an integer, is
  // refused.
  ASSERT_TRUE(r.next_element() && r.read_f64(f64));
  EXPECT_EQ(f64, 3.0);
  ASSERT_TRUE(r.next_element() && r.read_optional_string(os));
  EXPECT_EQ(os, std::nullopt);
  ASSERT_TRUE(r.next_element() && r.read_optional_string(os));
  EXPECT_EQ(os, "x");
  // Peeking does not consume the null, so skip_value is needed before the next element; the 9 read
  // afterwards shows that exactly one element was passed.
  ASSERT_TRUE(r.next_element() && r.peek_null());
  ASSERT_TRUE(r.skip_value());
  ASSERT_TRUE(r.next_element() && r.read_optional_u64(ou));
  EXPECT_EQ(ou, 9u);
  ASSERT_TRUE(r.next_element() && r.read_optional_u64(ou));
  EXPECT_EQ(ou, std::nullopt);
  ASSERT_TRUE(r.next_element() && r.read_optional_bool(ob));
  EXPECT_EQ(ob, true);
  ASSERT_TRUE(r.next_element() && r.read_optional_bool(ob));
  EXPECT_EQ(ob, std::nullopt);
  // The closing bracket makes next_element return false without a fault, which ok() confirms.
  // expect_end then checks that nothing follows the array.
  EXPECT_FALSE(r.next_element());
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.expect_end());

  // Uses EXPECT and not ASSERT because the lambda returns the fault text, and ASSERT works only in
  // functions returning void. The variables of the callers are left uninitialized since they are
  // not looked at after a failed read.
  auto fault_of = [](std::string_view text, auto read) {
    Reader rd(text);
    EXPECT_FALSE(read(rd));
    EXPECT_FALSE(rd.ok());
    return rd.fault().text;
  };
  EXPECT_EQ(fault_of("2147483648", [](Reader& rd) { int32_t v; return rd.read_i32(v); }),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(fault_of("-2147483649", [](Reader& rd) { int32_t v; return rd.read_i32(v); }),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  // This is one above the largest i64 but still fits 64 unsigned bits, so the message calls it an
  // integer out of range rather than a floating point number.
  EXPECT_EQ(fault_of("9223372036854775808", [](Reader& rd) { int64_t v; return rd.read_i64(v); }),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(fault_of("4294967296", [](Reader& rd) { uint32_t v; return rd.read_u32(v); }),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(fault_of("\"1\"", [](Reader& rd) { double v; return rd.read_f64(v); }),
            "invalid type: string \"1\", expected f64 at line 1 column 3");
  // A number too large for a double is a fault of the number itself, so the message names no
  // expected type.
  EXPECT_EQ(fault_of("1e309", [](Reader& rd) { double v; return rd.read_f64(v); }),
            "number out of range at line 1 column 5");
  EXPECT_EQ(fault_of("5", [](Reader& rd) { std::optional<std::string> v; return rd.read_optional_string(v); }),
            "invalid type: integer `5`, expected a string at line 1 column 1");
}

// Floats are the nearest double to the digits, in every locale and on every system; numbers too
// small for a double are zero with their sign, too large ones are refused.
TEST(JsonReader, FloatsAreTheNearestDoubleAndTinyOnesSignedZero) {
  // The cases sit at the edges of the double range. 4.9e-324 gives the smallest value above zero,
  // while 2e-324 is less than half of it and so rounds to zero. The negative tiny number has to
  // keep its sign.
  const struct {
    std::string_view text;
    double want;
  } cases[] = {
      {"0.1", 0.1},
      {"-0.0", -0.0},
      {"1E+2", 100.0},
      {"2.5e-3", 0.0025},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9406564584124654e-324},
      {"2.2250738585072011e-308", 2.2250738585072009e-308},
      {"2e-324", 0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.000001e-400", 0.0},
      {"12345e-99999", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    // Starts at -1, so a zero afterwards was really written by the read.
    double v = -1;
    ASSERT_TRUE(r.read_f64(v)) << r.fault().text;
    EXPECT_EQ(v, c.want);
    // Needed as well as the comparison above, because 0.0 == -0.0 is true and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::signbit(v), std::signbit(c.want));
  }
  // The first is just past the largest double. The last has small digits but equals 1e309, so the
  // limit has to apply to the digits and the exponent together.
  for (std::string_view text : {"1.7976931348623159e308", "-1e309", "0.01e311"}) {
    SCOPED_TRACE(text);
    Reader r(text);
    double v = 0;
    EXPECT_FALSE(r.read_f64(v));
    EXPECT_EQ(r.fault().text, "number out of range at line 1 column " + std::to_string(text.size()));
  }
}

// The wording depends on how many names there are: a single one stands alone, two are joined by
// "or", and three are listed after "one of".
TEST(JsonReader, EnumNamesInFaults) {
  constexpr std::string_view two[] = {"on", "off"};
  constexpr std::string_view one[] = {"only"};
  // Taking a span lets the one-, two- and three-name arrays share this helper.
  auto fault_of = [](std::string_view text, std::span<const std::string_view> names) {
    Reader rd(text);
    size_t i = 0;
    EXPECT_FALSE(rd.read_enum(i, names));
    return rd.fault().text;
  };
  EXPECT_EQ(fault_of("\"x\"", two), "unknown variant `x`, expected `on` or `off` at line 1 column 3");
  EXPECT_EQ(fault_of("\"x\"", one), "unknown variant `x`, expected `only` at line 1 column 3");
  EXPECT_EQ(fault_of("\"\"", kProfileNames), "unknown variant ``, expected one of `auto`, `accuracy`, `eco` at line 1 column 2");
}

}  // namespace
}  // namespace corvana::json
