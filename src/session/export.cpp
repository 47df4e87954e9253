/*
 * Renders subtitle rows as one string, in the order given, with helpers that all append to the
 * same output. export_transcript chooses the layout: txt and mom share one block form, srt and vtt
 * share one cue form that differs in separator, numbering and escaping. Both forms take their text
 * from export_row_text, so a row shows the same languages in every format. Blocks copy that text
 * as it is, while cues rework its lines.
 */
#include "session/export.h"

#include <charconv>
#include <limits>
#include <unordered_set>

namespace corvana::session {
namespace {

constexpr uint64_t kMinCueMs = 300;

// Pads with zeros on the left and never cuts: 7 with three digits gives "007", 1234 with two stays
// "1234". The largest uint64_t has 20 digits, so the conversion always fits the buffer.
void append_number(std::string& out, uint64_t v, int min_digits) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (auto n = end - buf; n < min_digits; ++n) out.push_back('0');
  out.append(buf, end);
}

// Drops the milliseconds instead of rounding: 3725042 ms is 1 hour, 62 % 60 = 2 minutes and 3725 %
// 60 = 5 seconds, "01:02:05".
void append_clock(std::string& out, uint64_t ms) {
  append_number(out, ms / 3'600'000, 2);
  out.push_back(':');
  append_number(out, (ms / 60'000) % 60, 2);
  out.push_back(':');
  append_number(out, (ms / 1000) % 60, 2);
}

void append_cue_time(std::string& out, uint64_t ms, std::string_view separator) {
  append_clock(out, ms);
  out.append(separator);
  append_number(out, ms % 1000, 3);
}

// The test subtracts from the maximum, because a + b could wrap before it was compared.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A cue is at least kMinCueMs long; a start near the top of the range keeps the end at the top.
uint64_t cue_end(const SubtitleRow& row) { return std::max(row.end_ms, saturating_add(row.start_ms, kMinCueMs)); }

// An empty line counts as blank too. CR and LF are not in the set because the caller has already
// split at them.
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\f\v") == std::string_view::npos;
}

// Appends one line of cue text. In WebVTT `&`, `<` and `>` are escaped (which also turns "-->" into
// "--&gt;"); in SubRip a blank goes between "--" and ">" so that no text line reads as a timing line.
void append_cue_line(std::string& out, std::string_view line, bool vtt) {
  if (vtt ? line.find_first_of("&<>") == std::string_view::npos : line.find("-->") == std::string_view::npos) {
    out.append(line);
    return;
  }
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (vtt) {
      if (c == '&') {
        out.append("&amp;");
      } else if (c == '<') {
        out.append("&lt;");
      } else if (c == '>') {
        out.append("&gt;");
      } else {
        out.push_back(c);
      }
    } else {
      // Looks back in the input, not the output, so "--->" becomes "--- >".
      if (c == '>' && i >= 2 && line[i - 1] == '-' && line[i - 2] == '-') out.push_back(' ');
      out.push_back(c);
    }
  }
}

// The cue payload "[source] text" as subtitle lines. A blank line ends a cue in both formats, so blank
// lines (and the breaks around them) collapse into one line break; CR and CR LF count as breaks, as
// subtitle readers take them. The payload never starts blank: its first line holds the '['.
void append_cue_payload(std::string& out, const SubtitleRow& row, const std::string& text, bool vtt) {
  std::string payload;
  payload.reserve(row.source.size() + text.size() + 3);
  payload.push_back('[');
  payload.append(row.source);
  payload.append("] ");
  payload.append(text);

  std::string_view rest(payload);
  bool first = true;
  while (true) {
    const size_t br = rest.find_first_of("\r\n");
    const std::string_view line = rest.substr(0, br);
    if (!is_blank(line)) {
      // The break goes in front of every kept line but the first, so dropped lines leave nothing
      // behind: "a", two breaks, "b" comes out as "a", one break, "b".
      if (!first) out.push_back('\n');
      append_cue_line(out, line, vtt);
      first = false;
    }
    if (br == std::string_view::npos) break;
    const size_t skip = (rest[br] == '\r' && br + 1 < rest.size() && rest[br + 1] == '\n') ? 2 : 1;
    rest.remove_prefix(br + skip);
  }
  // Ends the last text line only; the blank line that closes the cue is added by
  // export_transcript.
  out.push_back('\n');
}

void append_txt_block(std::string& out, const SubtitleRow& row) {
  out.push_back('[');
  append_clock(out, row.start_ms);
  out.append("] [");
  out.append(row.source);
  out.append("] (");
  out.append(row.provider);
  out.append(")\n");
  out.append(export_row_text(row));
  out.append("\n\n");
}

void append_mom_preamble(std::string& out, std::span<const SubtitleRow> rows) {
  out.append("# Biên bản cuộc họp (MOM) — Quillon_Tool_Corvana\n\n");
  // Holds views into the rows' own strings, so the rows must stay unchanged while it is in use.
  // Speakers are listed in order of first appearance.
  std::unordered_set<std::string_view> seen;
  std::string speakers;
  for (const auto& row : rows) {
    if (row.source.empty() || !seen.insert(row.source).second) continue;
    if (!speakers.empty()) speakers.append(", ");
    speakers.append(row.source);
  }
  if (!seen.empty()) {
    out.append("**Thành phần nói:** ");
    out.append(speakers);
    out.append("\n\n");
  }
  out.append("## Nội dung chi tiết\n\n");
}

}  // namespace

// An empty optional compares unequal to each name and so reaches the last return.
ExportFormat export_format(std::optional<std::string_view> name) {
  if (name == "srt") return ExportFormat::srt;
  if (name == "vtt") return ExportFormat::vtt;
  if (name == "mom") return ExportFormat::mom;
  return ExportFormat::txt;
}

std::string export_row_text(const SubtitleRow& row) {
  std::string text;
  const auto add = [&text](const std::string& part) {
    if (!text.empty()) text.push_back('\n');
    text.append(part);
  };
  if (!row.raw.empty()) {
    text = row.raw;
    // A translation equal to the raw text does not end the choice: the branches below still try
    // the other language's field. With lang "vi", raw "A", translated "A" and en "B", the result
    // is "A" and "B" on two lines.
    if (!row.translated.empty() && row.translated != row.raw) {
      add(row.translated);
    } else if (row.lang == "vi" && !row.en.empty() && row.en != row.raw) {
      add(row.en);
    } else if (row.lang == "en" && !row.vi.empty() && row.vi != row.raw) {
      add(row.vi);
    }
  } else if (!row.vi.empty()) {
    text = row.vi;
    if (!row.en.empty() && row.en != row.vi) add(row.en);
  } else if (!row.en.empty()) {
    text = row.en;
  } else if (row.gap) {
    text = "[Thiếu audio: " + row.error + "]";
  }
  return text;
}

std::string format_cue_time(uint64_t ms, std::string_view separator) {
  std::string out;
  append_cue_time(out, ms, separator);
  return out;
}

std::string export_transcript(std::span<const SubtitleRow> rows, ExportFormat format) {
  std::string out;
  // Only a size estimate; longer rows make the string grow.
  out.reserve(64 + rows.size() * 160);
  switch (format) {
    case ExportFormat::txt:
      for (const auto& row : rows) append_txt_block(out, row);
      break;
    case ExportFormat::mom:
      append_mom_preamble(out, rows);
      for (const auto& row : rows) append_txt_block(out, row);
      break;
    case ExportFormat::srt:
    case ExportFormat::vtt: {
      const bool vtt = format == ExportFormat::vtt;
      const std::string_view separator = vtt ? "." : ",";
      if (vtt) out.append("WEBVTT\n\n");
      uint64_t n = 0;
      for (const auto& row : rows) {
        if (!vtt) {
          // Counts from 1. No row is skipped, even one without text, so the numbers have no holes.
          append_number(out, ++n, 1);
          out.push_back('\n');
        }
        append_cue_time(out, row.start_ms, separator);
        out.append(" --> ");
        // A row from 5000 to 5100 ms is shown until 5300, and one whose end lies before its start
        // also gets the minimum length.
        append_cue_time(out, cue_end(row), separator);
        out.push_back('\n');
        append_cue_payload(out, row, export_row_text(row), vtt);
        out.push_back('\n');
      }
      break;
    }
  }
  return out;
}

}  // namespace corvana::session
