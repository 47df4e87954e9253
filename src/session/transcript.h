// The running session's transcript, with one owner: the rows in memory and their journal, the
// session's generation, the statistics of the session and of its run, the rule of a row edit, and the
// row and clear events on the bus.
//
// Every operation takes the transcript's one lock and, within that hold, checks the generation, changes
// the store, appends to the journal, adjusts the statistics and publishes its event. So the events of
// the rows go out in the order of their journal lines, a clear is one step (rows, journal, generation,
// counters and its event together), and work that began before a clear can neither store nor count
// anything after it.
//
// Thread safety: every member may be called from any coroutine on any thread; callers are served one at
// a time in the order they asked. No operation waits for anything but that lock (the journal is written
// synchronously; the bus never blocks). generation() is a plain atomic read.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.h"
#include "runtime/broadcast.h"
#include "session/session_store.h"
#include "session/subtitle_row.h"

namespace corvana::session {

// The counters the status route reports. A clear zeroes dropped_seconds and recovered_clips; the start
// of a run zeroes all four.
struct SessionStats {
  double dropped_seconds = 0.0;  // audio that no recognised row shows
  uint64_t recovered_clips = 0;  // held clips turned into recognised rows
  uint64_t clips_processed = 0;  // recognised rows
  double avg_rtf = 0.0;          // recognition time over clip length, weighted 0.8 old, 0.2 new
};

// What one piece of work adds to the statistics, applied with its row (or alone, see count()).
struct Tally {
  double dropped_seconds = 0.0;
  bool recovered = false;
  // A recognised row: its recognition milliseconds and clip seconds (for clips_processed and avg_rtf).
  struct Recognition {
    uint64_t stt_ms = 0;
    double seconds = 0.0;
  };
  std::optional<Recognition> recognised;
};

// A page's edit of one row. A text counts as given when present ("" is given).
struct RowEdit {
  uint64_t seq = 0;
  std::optional<std::string> vi{};
  std::optional<std::string> en{};
  std::optional<std::string> raw{};
  std::optional<std::string> translated{};
};

// Applies an edit to a copy of the stored row: the given texts, trimmed of White_Space at both ends, by
// the language rules of the row's own `lang` and `target_lang` (the `vi` and `en` texts become the
// recognised text when the row is in that language, unless `raw` is given, else its translation when
// the row is translated into that language or not yet translated, unless `translated` is given); then
// status "done", provider "Đã chỉnh sửa", review false, error "". Pure.
void apply_row_edit(SubtitleRow& row, const RowEdit& edit);

// Adds `tally` to `stats`: dropped seconds (staying finite), one recovered clip, and for a recognised
// row clips_processed + 1 and the weighted real-time factor (stt_ms / 1000 / max(seconds, 0.2), taken as
// it is while the average is exactly 0). Counts stop at their top.
void add_tally(SessionStats& stats, const Tally& tally);

// The bus text of a clear: open pages and viewers drop the rows they list.
inline constexpr std::string_view kSessionClearedEvent = R"({"type":"session_cleared"})";

class Transcript {
 public:
  // `store` as load_session restored it; row and clear events go to `events`.
  Transcript(SessionStore store, rt::BroadcastSender<std::string> events);
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // The session a piece of work belongs to; every clear raises it. Read it when the work begins and
  // hand it to the operations below.
  [[nodiscard]] uint64_t generation() const { return generation_.load(); }

  // A fresh row number (draw_seq); nullopt once none is left.
  [[nodiscard]] boost::asio::awaitable<std::optional<uint64_t>> draw_seq();

  // The pipeline's row: stored (never over a row whose translation was finished), journalled and
  // published, with `tally` counted, all only while `generation` is current. False when nothing was
  // done.
  [[nodiscard]] boost::asio::awaitable<bool> store(SubtitleRow row, uint64_t generation, Tally tally = {});

  // The catch-up pass's row: replaces the stored row of row.seq only while that is still the gap row it
  // stands in for (same start_ms, status "gap", provider `gap_provider`), so a row the user edited or the
  // page posted meanwhile keeps its text; with `tally`; only while `generation` is current.
  [[nodiscard]] boost::asio::awaitable<bool> replace_gap(SubtitleRow row, std::string_view gap_provider,
                                                         uint64_t generation, Tally tally = {});

  // Counts `tally` without a row, while `generation` is current.
  boost::asio::awaitable<void> count(uint64_t generation, Tally tally);

  // True while the row of `seq` is stored and its translation not finished.
  [[nodiscard]] boost::asio::awaitable<bool> awaits_translation(uint64_t seq);

  // The translation worker's result for a row made from the stored version `row` (same seq, raw and
  // start_ms, not yet done): a translated row is stored as "done", a failed one with its error, and
  // published. False when the row was translated, edited, replaced or cleared meanwhile.
  [[nodiscard]] boost::asio::awaitable<bool> complete_translation(SubtitleRow translated);
  [[nodiscard]] boost::asio::awaitable<bool> fail_translation(SubtitleRow failed);

  // A row the page posts: stored over any version (force), journalled and published. The journal's
  // refusal comes back, the row stays in use for this run.
  [[nodiscard]] boost::asio::awaitable<UpsertResult> put(SubtitleRow row);

  // An edit of a stored row (apply_row_edit), stored with force, journalled and published; nullopt for
  // an unknown seq.
  struct Edited {
    SubtitleRow row;
    std::optional<std::string> journal_error;
  };
  [[nodiscard]] boost::asio::awaitable<std::optional<Edited>> edit(const RowEdit& edit);

  // A new session: the generation raised, the rows gone, the journal deleted, dropped_seconds and
  // recovered_clips zeroed, kSessionClearedEvent published.
  boost::asio::awaitable<void> clear();

  // A new run: every counter zeroed.
  boost::asio::awaitable<void> reset_run_stats();

  [[nodiscard]] boost::asio::awaitable<std::vector<SubtitleRow>> rows();
  [[nodiscard]] boost::asio::awaitable<SessionStats> stats();
  // The highest end_ms among the rows; 0 when there are none.
  [[nodiscard]] boost::asio::awaitable<uint64_t> last_end_ms();

 private:
  struct State {
    SessionStore store;
    SessionStats stats;
  };

  // Stores a version and publishes its event (the journal is written by upsert_row). Lock held.
  UpsertResult keep(State& state, SubtitleRow row, bool force);

  rt::BroadcastSender<std::string> events_;
  std::atomic<uint64_t> generation_{1};
  rt::Mutex<State> state_;
};

}  // namespace corvana::session
