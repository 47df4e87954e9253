/*
 * Pins the exact text a subtitle row is written as, and what its readers accept, refuse and
 * report. One sample row is compared with two hand-written JSON texts, one with members in
 * declared order and one with keys in byte order; the first is also read back through both
 * readers, the one for a journal line and the one for a request body. A table of bad inputs then
 * goes through both readers, with the exact message checked for the body reader. The readers part
 * ways over text that follows a complete row.
 */
#include "session/subtitle_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/json_writer.h"

namespace corvana::session {
namespace {

// The values exercise escaping: `raw` holds a newline, quotes and a backslash, `error` ends in a
// tab and the control character 0x1f, and several fields hold UTF-8 beyond ASCII. A change here
// must also be made in both texts below and in the array text of ArrayFormReadsLikeTheObject.
SubtitleRow sample() {
  SubtitleRow r;
  r.seq = 12;
  r.start_ms = 61'500;
  r.end_ms = 64'250;
  r.source = "Đối tác";
  r.lang = "vi";
  r.raw = "Giá là 2 tỷ,\n\"chốt\" nhé\\";
  r.vi = r.raw;
  r.en = "The price is 2 billion";
  r.target_lang = "en";
  r.translated = "The price is 2 billion";
  r.status = "done";
  r.provider = "Dịch trình duyệt";
  r.model = "whisper-base";
  r.stt_ms = 830;
  r.review = true;
  r.gap = false;
  r.error = "Cần đối chiếu số/thuật ngữ: 2\t\x1f";
  return r;
}

constexpr std::string_view kSampleLine =
    R"({"seq":12,"start_ms":61500,"end_ms":64250,"source":"Đối tác","lang":"vi",)"
    R"("raw":"Giá là 2 tỷ,\n\"chốt\" nhé\\","vi":"Giá là 2 tỷ,\n\"chốt\" nhé\\",)"
    R"("en":"The price is 2 billion","target_lang":"en","translated":"The price is 2 billion",)"
    R"("status":"done","provider":"Dịch trình duyệt","model":"whisper-base","stt_ms":830,)"
    R"("review":true,"gap":false,"error":"Cần đối chiếu số/thuật ngữ: 2\t\u001f"})";

// The same row with its keys sorted by byte. A key that is a prefix of another comes first, so
// `en` stands before `end_ms`.
constexpr std::string_view kSampleValue =
    R"({"en":"The price is 2 billion","end_ms":64250,"error":"Cần đối chiếu số/thuật ngữ: 2\t\u001f",)"
    R"("gap":false,"lang":"vi","model":"whisper-base","provider":"Dịch trình duyệt",)"
    R"("raw":"Giá là 2 tỷ,\n\"chốt\" nhé\\","review":true,"seq":12,"source":"Đối tác","start_ms":61500,)"
    R"("status":"done","stt_ms":830,"target_lang":"en","translated":"The price is 2 billion",)"
    R"("vi":"Giá là 2 tỷ,\n\"chốt\" nhé\\"})";

// A complete row in the object form, but for `error`, with `members` put in before the closing brace.
std::string object_with(std::string_view members) {
  // `target_lang` and `translated` are left out too, but the reader lets those be absent. Expected
  // columns below depend on this text's length: it is 166 characters with no members added, and
  // `,"error":""` adds 11 to make 177.
  return R"({"seq":1,"start_ms":2,"end_ms":3,"source":"s","lang":"l","raw":"r","vi":"v","en":"e",)"
         R"("status":"done","provider":"p","model":"m","stt_ms":4,"review":false,"gap":false)" +
         std::string(members) + "}";
}

TEST(SubtitleRow, RecordFormIsOneLineInDeclaredOrder) {
  EXPECT_EQ(row_to_json_line(sample()), kSampleLine);
  // `raw` holds a real newline, so writing it unescaped would spread one row over two lines.
  EXPECT_EQ(row_to_json_line(sample()).find('\n'), std::string::npos);
}

TEST(SubtitleRow, ValueFormPrintsKeysInByteOrder) {
  EXPECT_EQ(json::to_text(row_to_json_value(sample())), kSampleValue);
}

TEST(SubtitleRow, RowEventHasRowFirstAndTypeLast) {
  // The row inside the event is in the value form, not the record form the journal uses.
  EXPECT_EQ(row_event_text(sample()), R"({"row":)" + std::string(kSampleValue) + R"(,"type":"row"})");
}

TEST(SubtitleRow, RowsArrayUsesTheRecordForm) {
  EXPECT_EQ(rows_json_array({}), "[]");
  std::vector<SubtitleRow> rows = {sample(), sample()};
  // A different seq tells the two elements apart, so a swapped or repeated row would show.
  rows[1].seq = 13;
  EXPECT_EQ(rows_json_array(rows), "[" + std::string(kSampleLine) + "," + row_to_json_line(rows[1]) + "]");
}

TEST(SubtitleRow, RecordFormReadsBackEqual) {
  auto line = subtitle_row_from_line(kSampleLine);
  ASSERT_TRUE(line.has_value()) << line.error().text;
  EXPECT_EQ(*line, sample());
  auto body = read_subtitle_row(kSampleLine);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, sample());
}

TEST(SubtitleRow, ArrayFormReadsLikeTheObject) {
  const auto r = sample();
  // With no keys, position alone picks the field, so the order must be the declared one, with
  // `target_lang` and `translated` in ninth and tenth place.
  const std::string array =
      R"([12,61500,64250,"Đối tác","vi","Giá là 2 tỷ,\n\"chốt\" nhé\\","Giá là 2 tỷ,\n\"chốt\" nhé\\",)"
      R"("The price is 2 billion","en","The price is 2 billion","done","Dịch trình duyệt","whisper-base",)"
      R"(830,true,false,"Cần đối chiếu số/thuật ngữ: 2\t\u001f"])";
  auto row = subtitle_row_from_line(array);
  ASSERT_TRUE(row.has_value()) << row.error().text;
  EXPECT_EQ(*row, r);
}

TEST(SubtitleRow, AbsentTargetLangAndTranslatedReadAsEmpty) {
  auto row = subtitle_row_from_line(object_with(R"(,"error":"")"));
  ASSERT_TRUE(row.has_value()) << row.error().text;
  EXPECT_EQ(row->target_lang, "");
  EXPECT_EQ(row->translated, "");
  EXPECT_EQ(row->status, "done");
}

TEST(SubtitleRow, UnknownMembersAreSkippedWhateverTheirValue) {
  auto plain = subtitle_row_from_line(object_with(R"(,"error":"")"));
  ASSERT_TRUE(plain.has_value());
  // `Seq` counts as unknown because names match by exact case; taken as `seq` it would be a
  // repeated key with a string value, and the row would be refused.
  for (std::string_view extra : {R"(,"x":{"a":[1,{"b":null}]})", R"(,"x":[1,2])", R"(,"x":null)", R"(,"Seq":"7")"}) {
    SCOPED_TRACE(std::string(extra));
    auto row = subtitle_row_from_line(object_with(std::string(extra) + R"(,"error":"")"));
    ASSERT_TRUE(row.has_value()) << row.error().text;
    EXPECT_EQ(*row, *plain);
  }
}

// Field numbers start at 1, while the index in an array-form message starts at 0: `review` is
// field 15 but is reported as `[14]`.
TEST(SubtitleRow, FieldNumbersFollowTheDeclaredOrder) {
  EXPECT_EQ(subtitle_row_field("seq"), 1);
  EXPECT_EQ(subtitle_row_field("target_lang"), 9);
  EXPECT_EQ(subtitle_row_field("error"), 17);
  EXPECT_EQ(subtitle_row_field("Seq"), std::nullopt);
  EXPECT_EQ(subtitle_row_field("seq "), std::nullopt);
}

struct Refusal {
  const char* what;
  std::string text;
  json::FaultKind kind;
  std::string message;  // the reader's message, as a request body reader gives it
};

// Values are checked as they are read, so `{"seq":"7"}` is refused for its string at column 10 and
// not for its missing members. A repeated key is refused where the key ends, column 14, even if
// its value is equal. `seq` meets two upper limits: 2^64 does not fit u64 and is reported as
// floating point, while 2^63 up to 2^64-1 fit but are refused as row numbers.
const std::vector<Refusal>& refusals() {
  using json::FaultKind;
  // A short array is reported at the first absent position that has no default. With 8 elements,
  // indexes 8 and 9 are `target_lang` and `translated`, which may be absent, so the fault is
  // `status` at index 10 and the message says length 10, just as for an array of 10. An element
  // after the seventeenth is a syntax fault at its own column, 68.
  static const std::vector<Refusal> cases = {
      // Shape: missing, repeated, wrong kind of value.
      {"only seq", R"({"seq":1})", FaultKind::data, "missing field `start_ms` at line 1 column 9"},
      {"no error member", object_with(""), FaultKind::data, "missing field `error` at line 1 column 166"},
      {"key given twice with equal values", R"({"seq":1,"seq":1})", FaultKind::data,
       "duplicate field `seq` at line 1 column 14"},
      {"error is null", object_with(R"(,"error":null)"), FaultKind::data,
       "error: invalid type: null, expected a string at line 1 column 178"},
      {"review as a number",
       R"({"seq":1,"start_ms":2,"end_ms":3,"source":"s","lang":"l","raw":"r","vi":"v","en":"e","status":"done",)"
       R"("provider":"p","model":"m","stt_ms":4,"review":0,"gap":false,"error":""})",
       FaultKind::data, "review: invalid type: integer `0`, expected a boolean at line 1 column 149"},
      {"seq as a string", R"({"seq":"7"})", FaultKind::data,
       "seq: invalid type: string \"7\", expected u64 at line 1 column 10"},
      {"seq negative", R"({"seq":-1})", FaultKind::data,
       "seq: invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"seq with a fraction", R"({"seq":1.5})", FaultKind::data,
       "seq: invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
      {"seq whole but written with a fraction", R"({"seq":2.0})", FaultKind::data,
       "seq: invalid type: floating point `2.0`, expected u64 at line 1 column 10"},
      {"seq above u64", R"({"seq":18446744073709551616})", FaultKind::data,
       "seq: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 27"},
      {"seq of 2^63", R"({"seq":9223372036854775808})", FaultKind::data,
       "seq: invalid value: integer `9223372036854775808`, expected a row number below 2^63 at line 1 column 26"},
      {"seq at the top of u64", R"({"seq":18446744073709551615})", FaultKind::data,
       "seq: invalid value: integer `18446744073709551615`, expected a row number below 2^63 at line 1 column 27"},
      {"not an object or array", R"("row")", FaultKind::data,
       "invalid type: string \"row\", expected struct SubtitleRow at line 1 column 5"},
      {"null", "null", FaultKind::data, "invalid type: null, expected struct SubtitleRow at line 1 column 4"},
      // Array form.
      {"array of 16", R"([1,2,3,"s","l","r","v","e","t","x","done","p","m",4,false,false])", FaultKind::data,
       "invalid length 16, expected struct SubtitleRow with 17 elements at line 1 column 64"},
      {"array of 8", R"([1,2,3,"s","l","r","v","e"])", FaultKind::data,
       "invalid length 10, expected struct SubtitleRow with 17 elements at line 1 column 27"},
      {"array of 10", R"([1,2,3,"s","l","r","v","e","t","x"])", FaultKind::data,
       "invalid length 10, expected struct SubtitleRow with 17 elements at line 1 column 35"},
      {"array element of the wrong type", R"([1,2,3,"s","l","r","v","e","t","x","done","p","m",4,"no",false,""])",
       FaultKind::data, "[14]: invalid type: string \"no\", expected a boolean at line 1 column 56"},
      {"array of 18", R"([1,2,3,"s","l","r","v","e","t","x","done","p","m",4,false,false,"",1])", FaultKind::syntax,
       "trailing characters at line 1 column 68"},
      {"array with a trailing comma", R"([1,2,3,"s","l","r","v","e","t","x","done","p","m",4,false,false,"",])",
       FaultKind::syntax, "trailing comma at line 1 column 68"},
      // Syntax.
      {"cut short", R"({"seq":1,)", FaultKind::syntax, "EOF while parsing a value at line 1 column 9"},
      {"empty", "", FaultKind::syntax, "EOF while parsing a value at line 1 column 0"},
      {"white space only", "   ", FaultKind::syntax, "EOF while parsing a value at line 1 column 3"},
  };
  return cases;
}

TEST(SubtitleRow, RequestBodyRefusalsNameTheFaultAndItsPlace) {
  for (const auto& c : refusals()) {
    SCOPED_TRACE(c.what);
    auto row = read_subtitle_row(c.text);
    // The assertion leaves the test before `error()` is read from a row that was accepted.
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().kind, c.kind);
    EXPECT_EQ(row.error().text, c.message);
  }
}

// Checks the refusal alone; the journal reader's wording for these inputs is not pinned here.
TEST(SubtitleRow, JournalLineRefusesTheSameInputs) {
  for (const auto& c : refusals()) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(subtitle_row_from_line(c.text).has_value());
  }
}

TEST(SubtitleRow, TextAfterTheRowIsRefusedInAJournalLineAndIgnoredInABody) {
  // The row takes 177 characters, so the added x is column 178.
  const std::string text = object_with(R"(,"error":"")") + "x";
  auto line = subtitle_row_from_line(text);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().text, "trailing characters at line 1 column 178");
  auto body = read_subtitle_row(text);
  ASSERT_TRUE(body.has_value()) << body.error().text;
  EXPECT_EQ(body->seq, 1u);
  // White space around the row is fine in a journal line.
  EXPECT_TRUE(subtitle_row_from_line(" \t" + object_with(R"(,"error":"")") + "\r\n ").has_value());
}

TEST(SubtitleRow, SeqLimits) {
  // The one-digit seq is at index 7, right after `{"seq":`. The new value is 2^63-1, the largest
  // accepted; the table of refusals holds the next number up.
  auto top = subtitle_row_from_line(object_with(R"(,"error":"")").replace(7, 1, "9223372036854775807"));
  ASSERT_TRUE(top.has_value()) << top.error().text;
  EXPECT_EQ(top->seq, 9223372036854775807u);
}

}  // namespace
}  // namespace corvana::session
