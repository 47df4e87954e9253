/*
 * Pins down, byte for byte, what a session's subtitle rows become as plain text, SubRip, WebVTT
 * and meeting minutes. Rows are built by hand and passed to export_transcript with a format, and
 * the result is compared with a whole literal, so one changed space or line feed fails a test. A
 * shared fixture runs through the four forms, then smaller sessions take up single rules such as
 * the speaker list, cue escaping and time limits. The row text, cue time and format name functions
 * are also called directly. The tests share no state and touch no files, so their order does not
 * matter.
 */
#include "session/export.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace corvana::session {
namespace {

// Leaves the language, the texts, the gap flag and the error at their defaults, so a test sets
// just the fields its rule depends on.
SubtitleRow row(uint64_t seq, uint64_t start_ms, uint64_t end_ms, std::string source, std::string provider) {
  SubtitleRow r;
  r.seq = seq;
  r.start_ms = start_ms;
  r.end_ms = end_ms;
  r.source = std::move(source);
  r.provider = std::move(provider);
  r.status = "source";
  return r;
}

// A small session: Vietnamese and English speech, a translated row, a held-clip gap row, a row with no
// text at all, and a row past 100 hours.
std::vector<SubtitleRow> fixture() {
  std::vector<SubtitleRow> rows;
  {
    // The vi text equals raw, so the exports must print the sentence once and not add a second
    // line.
    auto r = row(1, 1000, 2500, "Mic", "Local ASR");
    r.lang = "vi";
    r.raw = "Chúng ta bắt đầu họp.";
    r.vi = r.raw;
    rows.push_back(r);
  }
  {
    // The start is 1 h 2 min 3 s 4 ms. The end comes 96 ms later, which is too short for a cue:
    // the cue forms must move it to start + 300 ms, giving 01:02:03,304.
    auto r = row(2, 3'723'004, 3'723'100, "Đối tác", "Dịch offline (CPU)");
    r.lang = "en";
    r.raw = "Hello team";
    r.en = r.raw;
    r.vi = "Chào nhóm";
    r.target_lang = "vi";
    r.translated = "Chào nhóm";
    r.status = "done";
    rows.push_back(r);
  }
  {
    // There is no text here, so the exports print the error note in its place because gap is set.
    auto r = row(3, 3'800'000, 3'805'000, "Mic", "Đang chờ xử lý bù");
    r.lang = "auto";
    r.status = "gap";
    r.gap = true;
    r.error = "Máy đang bận · Đã giữ tạm 5.0s audio để tự xử lý bù.";
    rows.push_back(r);
  }
  // Start and end are equal and all texts are empty. The row must still appear, with empty
  // brackets, and its cue gets the 300 ms minimum length.
  rows.push_back(row(4, 3'900'000, 3'900'000, "", ""));
  {
    // 360,000,000 ms is exactly 100 hours, so the hour field needs three digits. The translation
    // repeats raw, which makes the English text the second line.
    auto r = row(5, 360'000'000, 360'002'000, "Mic · N1", "Dịch trình duyệt");
    r.lang = "vi";
    r.raw = "Giá 2 tỷ đồng";
    r.translated = "Giá 2 tỷ đồng";
    r.en = "Price 2 billion dong";
    r.status = "done";
    rows.push_back(r);
  }
  return rows;
}

TEST(Export, TxtFormIsByteExact) {
  // The header shows the start cut to whole seconds: 3,723,004 ms prints as 01:02:03. A row is
  // header, text and blank line, so the row without text leaves two empty lines in a row.
  EXPECT_EQ(export_transcript(fixture(), ExportFormat::txt),
            "[00:00:01] [Mic] (Local ASR)\n"
            "Chúng ta bắt đầu họp.\n"
            "\n"
            "[01:02:03] [Đối tác] (Dịch offline (CPU))\n"
            "Hello team\n"
            "Chào nhóm\n"
            "\n"
            "[01:03:20] [Mic] (Đang chờ xử lý bù)\n"
            "[Thiếu audio: Máy đang bận · Đã giữ tạm 5.0s audio để tự xử lý bù.]\n"
            "\n"
            "[01:05:00] [] ()\n"
            "\n"
            "\n"
            "[100:00:00] [Mic · N1] (Dịch trình duyệt)\n"
            "Giá 2 tỷ đồng\n"
            "Price 2 billion dong\n"
            "\n");
}

TEST(Export, SrtFormIsByteExact) {
  // Cue numbers count from 1 and milliseconds follow a comma. The source in brackets stands on the
  // first text line alone; a second language line has no prefix.
  EXPECT_EQ(export_transcript(fixture(), ExportFormat::srt),
            "1\n"
            "00:00:01,000 --> 00:00:02,500\n"
            "[Mic] Chúng ta bắt đầu họp.\n"
            "\n"
            "2\n"
            "01:02:03,004 --> 01:02:03,304\n"
            "[Đối tác] Hello team\n"
            "Chào nhóm\n"
            "\n"
            "3\n"
            "01:03:20,000 --> 01:03:25,000\n"
            "[Mic] [Thiếu audio: Máy đang bận · Đã giữ tạm 5.0s audio để tự xử lý bù.]\n"
            "\n"
            "4\n"
            "01:05:00,000 --> 01:05:00,300\n"
            "[] \n"
            "\n"
            "5\n"
            "100:00:00,000 --> 100:00:02,000\n"
            "[Mic · N1] Giá 2 tỷ đồng\n"
            "Price 2 billion dong\n"
            "\n");
}

TEST(Export, VttFormIsByteExact) {
  // Same cues as SubRip, but after a WEBVTT header, without cue numbers and with a full stop
  // before the milliseconds.
  EXPECT_EQ(export_transcript(fixture(), ExportFormat::vtt),
            "WEBVTT\n"
            "\n"
            "00:00:01.000 --> 00:00:02.500\n"
            "[Mic] Chúng ta bắt đầu họp.\n"
            "\n"
            "01:02:03.004 --> 01:02:03.304\n"
            "[Đối tác] Hello team\n"
            "Chào nhóm\n"
            "\n"
            "01:03:20.000 --> 01:03:25.000\n"
            "[Mic] [Thiếu audio: Máy đang bận · Đã giữ tạm 5.0s audio để tự xử lý bù.]\n"
            "\n"
            "01:05:00.000 --> 01:05:00.300\n"
            "[] \n"
            "\n"
            "100:00:00.000 --> 100:00:02.000\n"
            "[Mic · N1] Giá 2 tỷ đồng\n"
            "Price 2 billion dong\n"
            "\n");
}

TEST(Export, MomFormIsByteExact) {
  // The body is compared with the plain text export itself, so this test covers the title,
  // speakers line and heading, and relies on the txt test above for the rows.
  EXPECT_EQ(export_transcript(fixture(), ExportFormat::mom),
            "# Biên bản cuộc họp (MOM) — Quillon_Tool_Corvana\n"
            "\n"
            "**Thành phần nói:** Mic, Đối tác, Mic · N1\n"
            "\n"
            "## Nội dung chi tiết\n"
            "\n" +
                export_transcript(fixture(), ExportFormat::txt));
}

TEST(Export, EmptySessionGivesThePreambleAlone) {
  // Plain text and SubRip have no header and come out empty. WebVTT keeps its header, and the
  // minutes keep title and heading but drop the speakers line, as there is nobody to list.
  const std::vector<SubtitleRow> none;
  EXPECT_EQ(export_transcript(none, ExportFormat::txt), "");
  EXPECT_EQ(export_transcript(none, ExportFormat::srt), "");
  EXPECT_EQ(export_transcript(none, ExportFormat::vtt), "WEBVTT\n\n");
  EXPECT_EQ(export_transcript(none, ExportFormat::mom),
            "# Biên bản cuộc họp (MOM) — Quillon_Tool_Corvana\n\n## Nội dung chi tiết\n\n");
}

TEST(Export, SpeakersLineListsDistinctNonEmptySourcesInOrderOfAppearance) {
  // Mic appears twice and the last source is empty, so two names must remain, in the order they
  // first spoke.
  std::vector<SubtitleRow> rows = {row(1, 0, 10, "Mic", "p"), row(2, 1, 10, "Đối tác", "p"),
                                   row(3, 2, 10, "Mic", "p"), row(4, 3, 10, "", "p")};
  const std::string mom = export_transcript(rows, ExportFormat::mom);
  // Cutting at the first "## " keeps the title and speakers line. The title's own "# " does not
  // match, because it has a single hash.
  EXPECT_EQ(mom.substr(0, mom.find("## ")),
            "# Biên bản cuộc họp (MOM) — Quillon_Tool_Corvana\n\n**Thành phần nói:** Mic, Đối tác\n\n");
}

TEST(Export, SpeakersLineIsLeftOutWhenEverySourceIsEmpty) {
  std::vector<SubtitleRow> rows = {row(1, 0, 10, "", "p")};
  // The three closing line feeds are the end of the header, the empty text line and the blank line
  // after the row.
  EXPECT_EQ(export_transcript(rows, ExportFormat::mom),
            "# Biên bản cuộc họp (MOM) — Quillon_Tool_Corvana\n\n## Nội dung chi tiết\n\n[00:00:00] [] (p)\n\n\n");
}

TEST(Export, FormatNamesAreExactAndEverythingElseIsTxt) {
  struct Case {
    std::optional<std::string_view> name;
    ExportFormat want;
  };
  // Matching is case-sensitive and does not trim, so "SRT" and " mom" fall back to txt just like
  // an unknown or absent name.
  const Case cases[] = {
      {std::nullopt, ExportFormat::txt}, {"txt", ExportFormat::txt}, {"", ExportFormat::txt},
      {"srt", ExportFormat::srt},        {"vtt", ExportFormat::vtt}, {"mom", ExportFormat::mom},
      {"SRT", ExportFormat::txt},        {"Vtt", ExportFormat::txt}, {" mom", ExportFormat::txt},
      {"pdf", ExportFormat::txt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.value_or("<none>")));
    EXPECT_EQ(export_format(c.name), c.want);
  }
}

TEST(Export, RowTextRules) {
  struct Case {
    const char* what;
    std::string lang, raw, vi, en, translated;
    bool gap;
    std::string error;
    std::string want;
  };
  // With raw present it comes first, followed by the translation if that is non-empty and differs
  // from raw. Otherwise Vietnamese raw is followed by en and English raw by vi, again only when
  // different; another language stands alone. Without raw, vi and a different en are used. The
  // error text is used for a gap row without text, and ignored when gap is false.
  const Case cases[] = {
      {"raw and a different translation", "vi", "Xin chào", "Xin chào", "Hi there", "Hello", false, "",
       "Xin chào\nHello"},
      {"translation equal to raw falls through to en", "vi", "Xin chào", "", "Hello", "Xin chào", false, "",
       "Xin chào\nHello"},
      {"English raw with vi", "en", "Hello", "Xin chào", "", "", false, "", "Hello\nXin chào"},
      {"English raw with vi equal to raw", "en", "Hello", "Hello", "", "", false, "", "Hello"},
      {"other language raw alone", "ja", "こんにちは", "Xin chào", "Hello", "", false, "", "こんにちは"},
      {"no raw: vi then en", "vi", "", "Xin chào", "Hello", "", false, "", "Xin chào\nHello"},
      {"no raw: vi with equal en", "vi", "", "Xin chào", "Xin chào", "", false, "", "Xin chào"},
      {"no raw, no vi: en alone", "en", "", "", "Hello", "", false, "", "Hello"},
      {"gap row with its note", "auto", "", "", "", "", true, "Quá tải", "[Thiếu audio: Quá tải]"},
      {"gap row with an empty note", "auto", "", "", "", "", true, "", "[Thiếu audio: ]"},
      {"no text, no gap", "vi", "", "", "", "", false, "ignored", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SubtitleRow r;
    r.lang = c.lang;
    r.raw = c.raw;
    r.vi = c.vi;
    r.en = c.en;
    r.translated = c.translated;
    r.gap = c.gap;
    r.error = c.error;
    EXPECT_EQ(export_row_text(r), c.want);
  }
}

TEST(Export, CueTimes) {
  EXPECT_EQ(format_cue_time(3'723'004, ","), "01:02:03,004");
  EXPECT_EQ(format_cue_time(3'723'004, "."), "01:02:03.004");
  EXPECT_EQ(format_cue_time(0, ","), "00:00:00,000");
  // Hours are neither wrapped at 24 nor cut to two digits, and 999 ms is not rounded up to the
  // next second.
  EXPECT_EQ(format_cue_time(360'000'999, "."), "100:00:00.999");
}

TEST(Export, EndTimeNearTheTopOfTheRangeSaturates) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  // The end of 0 lies before the start, so the 300 ms minimum applies, but only 100 ms remain
  // below the largest uint64_t. The end must stop at that maximum, 51,615. A plain addition would
  // wrap round to 199 ms and put the end before the start.
  std::vector<SubtitleRow> rows = {row(1, top - 100, 0, "Mic", "p")};
  EXPECT_EQ(export_transcript(rows, ExportFormat::srt),
            "1\n5124095576030:25:51,515 --> 5124095576030:25:51,615\n[Mic] \n\n");
}

TEST(Export, BlankLinesInsideCueTextCollapseToOneLineBreak) {
  auto r = row(1, 0, 1000, "Mic", "Local ASR");
  r.lang = "ja";
  // An empty line ends a cue in both subtitle formats, so breaks inside the text must shrink to
  // one. CRLF and lone CR count as breaks, a line holding one space counts as blank, and the
  // trailing break goes. The tab before "third" stays, since that line has content.
  r.raw = "first\n\nsecond\r\n \r\n\tthird\r\rfourth\n";
  std::vector<SubtitleRow> rows = {r};
  EXPECT_EQ(export_transcript(rows, ExportFormat::srt),
            "1\n00:00:00,000 --> 00:00:01,000\n[Mic] first\nsecond\n\tthird\nfourth\n\n");
  EXPECT_EQ(export_transcript(rows, ExportFormat::vtt),
            "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n[Mic] first\nsecond\n\tthird\nfourth\n\n");
  // The plain log keeps the text as it is.
  EXPECT_EQ(export_transcript(rows, ExportFormat::txt),
            "[00:00:00] [Mic] (Local ASR)\nfirst\n\nsecond\r\n \r\n\tthird\r\rfourth\n\n\n");
}

TEST(Export, BlankLineInTheSourceDoesNotEndTheCue) {
  // The source is written into the cue text too, so its line breaks need the same treatment: two
  // become one, inside the brackets.
  auto r = row(1, 0, 1000, "Mic\n\n", "p");
  r.raw = "text";
  std::vector<SubtitleRow> rows = {r};
  EXPECT_EQ(export_transcript(rows, ExportFormat::srt), "1\n00:00:00,000 --> 00:00:01,000\n[Mic\n] text\n\n");
}

TEST(Export, TimingLikeTextIsNotReadAsTiming) {
  auto r = row(1, 0, 1000, "Mic", "p");
  r.lang = "en";
  // Readers take "-->" as the mark of a timing line. SubRip has no escape for it, so a space is
  // put before the ">", and "--->" becomes "--- >". WebVTT writes the ">" as an entity, which
  // breaks the arrow as well.
  r.raw = "2\n00:00:05,000 --> 00:00:06,000\nA ---> B";
  std::vector<SubtitleRow> rows = {r};
  EXPECT_EQ(export_transcript(rows, ExportFormat::srt),
            "1\n00:00:00,000 --> 00:00:01,000\n[Mic] 2\n00:00:05,000 -- > 00:00:06,000\nA --- > B\n\n");
  EXPECT_EQ(export_transcript(rows, ExportFormat::vtt),
            "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n[Mic] 2\n00:00:05,000 --&gt; 00:00:06,000\nA ---&gt; B\n\n");
}

TEST(Export, WebVttEscapesMarkup) {
  auto r = row(1, 0, 1000, "<Mic>", "p");
  r.lang = "en";
  // Ampersands are escaped along with angle brackets, in source and text alike. An entity must not
  // be escaped a second time: "<b>" has to become "&lt;b&gt;", not "&amp;lt;b&amp;gt;".
  r.raw = "R&D <b>budget</b> & 5 > 3";
  std::vector<SubtitleRow> rows = {r};
  EXPECT_EQ(export_transcript(rows, ExportFormat::vtt),
            "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n[&lt;Mic&gt;] R&amp;D &lt;b&gt;budget&lt;/b&gt; &amp; 5 &gt; 3\n\n");
  // SubRip and the text forms carry the text unchanged.
  EXPECT_EQ(export_transcript(rows, ExportFormat::srt),
            "1\n00:00:00,000 --> 00:00:01,000\n[<Mic>] R&D <b>budget</b> & 5 > 3\n\n");
}

TEST(Export, SrtNumbersCountEveryRow) {
  std::vector<SubtitleRow> rows;
  for (uint64_t i = 1; i <= 3; ++i) {
    auto r = row(i, i * 1000, i * 1000 + 500, "Mic", "p");
    // Row 2 is a gap with an empty note and its neighbours have no text at all. None of them may
    // be skipped, or the numbers would no longer run 1, 2, 3 with the rows.
    r.gap = i == 2;
    rows.push_back(r);
  }
  EXPECT_EQ(export_transcript(rows, ExportFormat::srt),
            "1\n00:00:01,000 --> 00:00:01,500\n[Mic] \n\n"
            "2\n00:00:02,000 --> 00:00:02,500\n[Mic] [Thiếu audio: ]\n\n"
            "3\n00:00:03,000 --> 00:00:03,500\n[Mic] \n\n");
}

}  // namespace
}  // namespace corvana::session
