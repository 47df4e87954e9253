// The transcript export: the rows of the session as a plain text log, SubRip or WebVTT subtitles, or
// meeting minutes in Markdown. Pure functions of the rows given; safe from any thread. The caller holds
// the session mutex while it passes the store's rows, so the export is one consistent snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "session/subtitle_row.h"

namespace corvana::session {

enum class ExportFormat {
  txt,  // plain text log; also every unknown or empty format name
  srt,  // SubRip
  vtt,  // WebVTT
  mom,  // meeting minutes: a Markdown preamble, then the txt blocks
};

// "srt", "vtt" and "mom" byte for byte (case-sensitive); anything else, and no value, is txt.
[[nodiscard]] ExportFormat export_format(std::optional<std::string_view> name);

// The text of one row: the recognised text and its other-language text on a second line, or the gap note.
[[nodiscard]] std::string export_row_text(const SubtitleRow& row);

// "HH:MM:SS<separator>mmm"; hours are not wrapped and grow past two digits when needed.
[[nodiscard]] std::string format_cue_time(uint64_t ms, std::string_view separator);

// The whole export of `rows` (store order). Every line ends with one line feed.
[[nodiscard]] std::string export_transcript(std::span<const SubtitleRow> rows, ExportFormat format);

}  // namespace corvana::session
