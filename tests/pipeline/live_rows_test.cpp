/*
 * Checks how a recognition result, or the lack of one, becomes a subtitle row or the text of an
 * event. The language choice comes first, because it decides which column receives the text.
 * Messages and event text are compared whole, so a change of wording, spacing or key order fails
 * here.
 */
#include "pipeline/live_rows.h"

#include <gtest/gtest.h>

namespace corvana::pipeline {
namespace {

TEST(RowLanguage, ResultLanguageUnlessAutoThenTheScript) {
  struct Case {
    const char* lang;
    const char* text;
    const char* want;
  };
  // Only "auto" and "auto-all" look at the text; an empty, unknown or upper-case code comes back
  // unchanged. The single accented letter in "Xin chào" is not enough for "vi", and empty text
  // falls back to "en".
  const Case cases[] = {
      {"vi", "Hello", "vi"},        {"ko", "Hello", "ko"},          {"", "Xin chào cả nhóm", ""},
      {"xx", "Hello", "xx"},        {"AUTO", "Hello", "AUTO"},      {"auto", "こんにちは", "ja"},
      {"auto", "안녕하세요", "ko"},  {"auto-all", "漢字", "zh"},      {"auto", "Xin chào cả nhóm", "vi"},
      {"auto", "Hello team", "en"}, {"auto-all", "Xin chào", "en"}, {"auto", "", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.text);
    EXPECT_EQ(row_language(c.lang, c.text), c.want);
  }
}

TEST(RecognisedRow, TextGoesToTheColumnOfItsLanguage) {
  struct Case {
    const char* lang;
    const char* vi;
    const char* en;
  };
  // Korean has no column of its own, so its text survives only in raw.
  const Case cases[] = {{"vi", " Chào ", ""}, {"en", "", " Chào "}, {"ko", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    asr::AsrResult r{" Chào ", c.lang, "base-q5_1", 420, true};
    auto row = recognised_row(RowPlace{3, 100, 900, "Mic · N2"}, r, kRecognisedProvider);
    EXPECT_EQ(row.raw, " Chào ");  // as returned, not trimmed
    EXPECT_EQ(row.vi, c.vi);
    EXPECT_EQ(row.en, c.en);
    EXPECT_EQ(row.source, "Mic · N2");
    EXPECT_EQ(row.status, "source");
    EXPECT_EQ(row.provider, "Local ASR");
    EXPECT_EQ(row.stt_ms, 420u);
    EXPECT_TRUE(row.review);
    EXPECT_FALSE(row.gap);
  }
}

TEST(GapRows, SayHowLongTheClipWasWithOneDecimal) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Rounding works on the stored binary value: 0.05 lies slightly above the half and gives 0.1,
  // 0.15 lies slightly below and gives 0.1. 12.25 is an exact tie and goes to the even digit,
  // 12.2.
  const Case cases[] = {{2.4, "2.4"}, {0.0000625, "0.0"}, {0.05, "0.1"}, {9.5, "9.5"}, {0.15, "0.1"}, {12.25, "12.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string s = c.text;
    EXPECT_EQ(held_gap_row({}, "en", c.seconds).error, "Máy đang bận · Đã giữ tạm " + s + "s audio để tự xử lý bù.");
    EXPECT_EQ(overload_gap_row({}, c.seconds).error,
              "Máy xử lý chậm (" + s + "s chưa nhận diện). Có thể bật 'Tự xử lý bù khi nghẽn' trong Cài đặt.");
    EXPECT_EQ(failure_gap_row({}, c.seconds, "whisper HTTP 500 Internal Server Error").error,
              "Chưa nhận diện (" + s + "s): whisper HTTP 500 Internal Server Error");
    EXPECT_EQ(no_speech_gap_row({}, c.seconds).error, "Đoạn giữ bù (" + s + "s) không có lời nói rõ.");
  }
}

TEST(PartialEvent, KeysInByteOrder) {
  asr::AsrResult r{"xin chào", "auto", "zipformer-vi-30M-int8", 35, false};
  // The numbers passed are start, end and utterance id, while the output sorts its keys, so end_ms
  // comes first. The review flag is left out and accented letters stay unescaped.
  EXPECT_EQ(partial_event_text(r, "Đối tác", 0, 650, 12),
            R"({"end_ms":650,"lang":"auto","model":"zipformer-vi-30M-int8","ms":35,"source":"Đối tác","start_ms":0,)"
            R"("text":"xin chào","type":"partial","utterance_id":12})");
}

}  // namespace
}  // namespace corvana::pipeline
