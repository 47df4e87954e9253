// The session journal: current_session.jsonl in the `sessions` folder of the data folder. UTF-8 JSON
// Lines, one record-form row per stored version, in the order of storing, each ended by one line feed.
// It is only ever appended to; only a session clear deletes it.
//
// Thread safety: the functions hold no state. The store calls them under its mutex, which keeps the lines
// of two writers of this process apart; each line goes out in one append write, so a reader in another
// process never sees two lines mixed either.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "runtime/result.h"
#include "session/subtitle_row.h"

namespace corvana::session {

// Appends one line for `row`. The file is opened (created when missing, and its folder made again when
// that was removed) and closed for every line; the line and its line feed go out in one write. When the
// file's last line lacks its line feed (a torn write of an earlier run), a line feed is written in front
// of the new line first, in the same write, so the torn line cannot swallow this row. A write cut short
// is taken back, so the journal never holds part of a line this call reported as failed.
// Any failure (the file or folder cannot be made or opened, no descriptor left, permission, a read-only
// or full disk) prints "[session] Journal write failed: {reason} ({path})" on standard error and yields
// the same text without the "[session] " prefix. The row stays stored in memory either way.
[[nodiscard]] Status append_session_line(const std::filesystem::path& path, const SubtitleRow& row);

// Calls `on_line` with every line of the journal in file order, the line feed and one carriage return
// before it removed; the last line counts without a line feed. An interrupted read is retried; any other
// read error ends the reading (a partial line at that point is dropped). The views are valid only during
// the call. Returns false when the file cannot be opened.
bool read_journal_lines(const std::filesystem::path& path, const std::function<void(std::string_view)>& on_line);

}  // namespace corvana::session
