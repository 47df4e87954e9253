/*
 * Carries out each change to the session while holding the lock on state_. Pure helpers work out
 * an edited row and the new statistics; the methods lock, test whether the change still applies,
 * and pass the row to keep(), which stores it and sends its event. Pipeline work is tested by
 * generation, translation results by comparison with the stored row, and posted or edited rows are
 * forced in. The generation is raised only in clear(), under the same lock, so a test made inside
 * a hold stays true until that hold ends.
 */
#include "session/transcript.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "knowledge/unicode.h"

namespace corvana::session {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kEditedStatus = "done";
constexpr std::string_view kEditedProvider = "Đã chỉnh sửa";
constexpr double kRtfFloorSeconds = 0.2;
constexpr double kRtfNewWeight = 0.2;
constexpr double kRtfOldWeight = 0.8;

void bump(uint64_t& n) {
  if (n < std::numeric_limits<uint64_t>::max()) ++n;
}

// The language rule of the `vi` and `en` edits (see apply_row_edit).
void apply_language_text(SubtitleRow& row, const RowEdit& edit, std::string_view lang, const std::string& given,
                         std::string SubtitleRow::*field) {
  const std::string t(knowledge::trim_white_space(given));
  row.*field = t;
  // For a row with lang "vi" and target_lang "en", a `vi` edit also sets raw and an `en` edit also
  // sets translated. When `raw` is given, this test fails even for the row's own language and the
  // next one decides.
  if (row.lang == lang && !edit.raw) {
    row.raw = t;
  } else if (!edit.translated && (row.target_lang == lang || row.target_lang.empty())) {
    row.translated = t;
  }
}

}  // namespace

void apply_row_edit(SubtitleRow& row, const RowEdit& edit) {
  if (edit.raw) row.raw = knowledge::trim_white_space(*edit.raw);
  if (edit.translated) {
    std::string t(knowledge::trim_white_space(*edit.translated));
    if (row.target_lang == "vi") {
      row.vi = t;
    } else if (row.target_lang == "en") {
      row.en = t;
    }
    row.translated = std::move(t);
  }
  // These run after `translated`, so the more specific text wins its own field: with target "vi",
  // translated "A" and vi "B", row.vi ends as "B" and row.translated stays "A". If both texts
  // qualify as the translation of a row without a target, `en` is applied last and is kept.
  if (edit.vi) apply_language_text(row, edit, "vi", *edit.vi, &SubtitleRow::vi);
  if (edit.en) apply_language_text(row, edit, "en", *edit.en, &SubtitleRow::en);
  // Storing a "done" version puts the seq into the store's done set, so a later unforced version
  // from the pipeline cannot overwrite the edit.
  row.status = std::string(kEditedStatus);
  row.provider = std::string(kEditedProvider);
  row.review = false;
  row.error.clear();
}

void add_tally(SessionStats& stats, const Tally& tally) {
  if (tally.dropped_seconds != 0.0) {
    const double sum = stats.dropped_seconds + tally.dropped_seconds;
    stats.dropped_seconds = std::isfinite(sum) ? sum : std::numeric_limits<double>::max();
  }
  if (tally.recovered) bump(stats.recovered_clips);
  if (tally.recognised) {
    bump(stats.clips_processed);
    // 1500 ms for a 3 s clip gives 0.5, which moves an average of 0.4 to 0.42. The floor keeps a
    // tiny or zero length from inflating the factor or dividing by zero: 100 ms for 0.05 s gives
    // 0.5, not 2.
    const double rtf = static_cast<double>(tally.recognised->stt_ms) / 1000.0 /
                       std::max(tally.recognised->seconds, kRtfFloorSeconds);
    stats.avg_rtf = stats.avg_rtf == 0.0 ? rtf : kRtfOldWeight * stats.avg_rtf + kRtfNewWeight * rtf;
  }
}

Transcript::Transcript(SessionStore store, rt::BroadcastSender<std::string> events)
    : events_(std::move(events)), state_(State{std::move(store), SessionStats{}}) {}

UpsertResult Transcript::keep(State& state, SubtitleRow row, bool force) {
  // Built before the store call because the row is moved away there.
  std::string event = row_event_text(row);
  UpsertResult stored = upsert_row(state.store, std::move(row), force);
  // A row kept for this run is announced even when its journal line failed: it is in use until the
  // program ends, and the caller reports the journal's refusal.
  if (stored) events_.send(std::move(event));
  return stored;
}

// The lock is released before the row is stored, but next_seq has moved on, so two callers never
// share a number within a session. A clear restarts at 1 and the number may be drawn again; the
// generation test in store() keeps the old row off it.
asio::awaitable<std::optional<uint64_t>> Transcript::draw_seq() {
  auto state = co_await state_.lock();
  co_return session::draw_seq(state->store);
}

asio::awaitable<bool> Transcript::store(SubtitleRow row, uint64_t generation, Tally tally) {
  auto state = co_await state_.lock();
  if (generation_.load() != generation) co_return false;
  // A refused row adds nothing to the statistics. A row whose journal line failed still counts,
  // because the result converts to true whenever the row is in memory.
  if (!keep(*state, std::move(row), false)) co_return false;
  add_tally(state->stats, tally);
  co_return true;
}

// `gap_provider` is a view that is read after the wait for the lock, so the caller's text must
// live until this operation has finished.
asio::awaitable<bool> Transcript::replace_gap(SubtitleRow row, std::string_view gap_provider, uint64_t generation,
                                              Tally tally) {
  auto state = co_await state_.lock();
  if (generation_.load() != generation) co_return false;
  const SubtitleRow* stored = peek_row(state->store, row.seq);
  if (!stored || stored->start_ms != row.start_ms || stored->status != "gap" || stored->provider != gap_provider) {
    co_return false;
  }
  // Forced, so the store cannot refuse it and the tally always goes with a stored row. `stored`
  // points into the store and must not be used after this call.
  keep(*state, std::move(row), true);
  add_tally(state->stats, tally);
  co_return true;
}

asio::awaitable<void> Transcript::count(uint64_t generation, Tally tally) {
  auto state = co_await state_.lock();
  if (generation_.load() == generation) add_tally(state->stats, tally);
}

// The answer can be outdated as soon as the lock is released; complete_translation and
// fail_translation test again before storing. A gap row also counts as waiting.
asio::awaitable<bool> Transcript::awaits_translation(uint64_t seq) {
  auto state = co_await state_.lock();
  const SubtitleRow* stored = peek_row(state->store, seq);
  co_return stored && stored->status != "done";
}

asio::awaitable<bool> Transcript::complete_translation(SubtitleRow translated) {
  auto state = co_await state_.lock();
  auto done = session::complete_translation(state->store, std::move(translated));
  if (!done) co_return false;
  // The event comes from the returned copy, which has the status "done"; the argument has been
  // moved away.
  events_.send(row_event_text(*done));
  co_return true;
}

asio::awaitable<bool> Transcript::fail_translation(SubtitleRow failed) {
  auto state = co_await state_.lock();
  // Only over the version it was made from: a row cleared, replaced or edited meanwhile stays.
  if (!is_untranslated_version(state->store, failed)) co_return false;
  // Unforced, so this can still be refused after the test above: if a posted row replaced a "done"
  // version, its seq remains in the done set.
  co_return bool(keep(*state, std::move(failed), false));
}

asio::awaitable<UpsertResult> Transcript::put(SubtitleRow row) {
  auto state = co_await state_.lock();
  co_return keep(*state, std::move(row), true);
}

asio::awaitable<std::optional<Transcript::Edited>> Transcript::edit(const RowEdit& edit) {
  auto state = co_await state_.lock();
  auto found = find_row(state->store, edit.seq);
  if (!found) co_return std::nullopt;
  apply_row_edit(*found, edit);
  // Copied first, since the next line moves the row into the store. The edit worked on a copy too,
  // so the stored row is replaced whole.
  Edited out{clone_row(*found), std::nullopt};
  out.journal_error = keep(*state, std::move(*found), true).journal_error;
  co_return out;
}

asio::awaitable<void> Transcript::clear() {
  auto state = co_await state_.lock();
  // Raised first, under the same hold: work that reads the generation from here on belongs to the new
  // session, and work of the old one finds its generation gone at its next store or count.
  generation_.fetch_add(1);
  reset_session_store(state->store);
  state->stats.dropped_seconds = 0.0;
  state->stats.recovered_clips = 0;
  // Sent under the lock, so it follows the events of the old rows and precedes those of the new
  // session.
  events_.send(std::string(kSessionClearedEvent));
}

asio::awaitable<void> Transcript::reset_run_stats() {
  auto state = co_await state_.lock();
  state->stats = SessionStats{};
}

asio::awaitable<std::vector<SubtitleRow>> Transcript::rows() {
  auto state = co_await state_.lock();
  co_return snapshot_rows(state->store);
}

asio::awaitable<SessionStats> Transcript::stats() {
  auto state = co_await state_.lock();
  co_return state->stats;
}

asio::awaitable<uint64_t> Transcript::last_end_ms() {
  auto state = co_await state_.lock();
  co_return session::last_end_ms(state->store);
}

}  // namespace corvana::session
