// The running session in memory: rows in (start_ms, seq) order with an index by seq, the set of rows that
// were ever finished, and the next seq. Every stored version is also appended to the journal
// (session_journal.h), so the transcript survives a restart.
//
// Thread safety: none of its own. After start-up the store lives in AppState::session behind an async
// mutex, and every operation below except load_session is called with that mutex held. None of them
// awaits; their file work (journal append, delete) is synchronous, so journal lines keep the order in
// which versions were stored and a delete cannot race an append.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "session/subtitle_row.h"

namespace corvana::session {

struct SessionStore {
  std::filesystem::path path;                    // the journal, <home>/sessions/current_session.jsonl
  std::vector<SubtitleRow> rows;                 // ascending (start_ms, seq)
  std::unordered_map<uint64_t, size_t> index;    // seq -> position in rows, one entry per row
  std::unordered_set<uint64_t> done;             // seqs of which a "done" version was ever stored
  uint64_t next_seq = 1;
};

// The journal's place below the data folder.
[[nodiscard]] std::filesystem::path journal_path(const std::filesystem::path& home_dir);

// Rebuilds the store from the journal of the data folder `home_dir`. Start-up calls it exactly once,
// before the shared state exists:
//
//   auto store = session::load_session(home_dir);
//   live.elapsed_ms = session::last_end_ms(store);   // the session clock continues after the restored rows
//   ... AppState{.session = rt::Mutex<SessionStore>(std::move(store)), ...}
//
// Creates the `sessions` folder (a failure is ignored). Reads every journal line: the last version of each
// seq wins, a "done" version puts its seq into `done` for good, unreadable lines (including lines that
// are not UTF-8 and rows whose seq is 2^63 or more) are skipped; only a read error of the file ends the
// reading early. Never fails, prints nothing, writes nothing, creates no journal file.
[[nodiscard]] SessionStore load_session(const std::filesystem::path& home_dir);

// The seq for a new utterance: the lowest number from next_seq upwards that the store does not hold (a
// row posted by the page, or left from before a clear, is never overwritten by a new utterance); next_seq
// moves past it. Every number handed out is below kSeqLimit (subtitle_row.h), which the journal and
// request readers refuse; when none is left there, nullopt, and the
// caller records the utterance as a failure instead of storing a row over another one.
[[nodiscard]] std::optional<uint64_t> draw_seq(SessionStore& store);

// What became of a version offered to upsert_row.
struct UpsertResult {
  bool stored = false;                       // false only when refused; then nothing changed
  std::optional<std::string> journal_error;  // stored in memory, but not kept for the next start: why
  explicit operator bool() const { return stored; }
};

// Stores a version of a row: replaces the row of the same seq or inserts it at its place, then appends it
// to the journal. Without `force`, a seq of which a "done" version was stored is refused: nothing
// changes, nothing is written. next_seq is never touched. A journal failure (append_session_line) leaves
// the row stored for this run and is handed back, so a caller can tell whoever sent the row.
UpsertResult upsert_row(SessionStore& store, SubtitleRow row, bool force);

// True while the row a translation was made from is still the stored version: its seq is present, the
// stored row's status is not "done", and the stored raw and start_ms equal the row's.
[[nodiscard]] bool is_untranslated_version(const SessionStore& store, const SubtitleRow& row);

// Stores the translation worker's translated row only while is_untranslated_version holds. Then the row
// gets status "done", is stored in place and journalled, and a copy is returned. Otherwise nothing
// changes: nullopt.
[[nodiscard]] std::optional<SubtitleRow> complete_translation(SessionStore& store, SubtitleRow row);

// Empties the store (rows, index, done; next_seq 1) and deletes the journal file, ignoring a failure.
void reset_session_store(SessionStore& store);

// A copy of the stored row of `seq`, or nullopt.
[[nodiscard]] std::optional<SubtitleRow> find_row(const SessionStore& store, uint64_t seq);

// The stored row of `seq` without copying, or nullptr; valid until the store next changes.
[[nodiscard]] const SubtitleRow* peek_row(const SessionStore& store, uint64_t seq);

// Copies of all rows in store order.
[[nodiscard]] std::vector<SubtitleRow> snapshot_rows(const SessionStore& store);

// The highest end_ms among the rows; 0 when there are none.
[[nodiscard]] uint64_t last_end_ms(const SessionStore& store);

}  // namespace corvana::session
