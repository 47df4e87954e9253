/*
 * Writes rows into the shared session, either as a normal store or as the swap of a held clip's
 * gap row. Both paths compare the generation under the session lock, write a copy, and publish the
 * event after the lock's scope has ended, so an event goes out only for a row that was stored.
 */
#include "pipeline/row_store.h"

#include "app/app_state.h"
#include "pipeline/live_rows.h"
#include "session/session_store.h"

namespace corvana::pipeline {
namespace {

// A null `stored` counts as no match, so a held row that is gone is not created anew.
bool is_held_gap_row(const session::SubtitleRow* stored, const session::SubtitleRow& row) {
  return stored && stored->start_ms == row.start_ms && stored->status == "gap" && stored->provider == kHeldProvider;
}

}  // namespace

boost::asio::awaitable<bool> store_row(app::AppState& state, const session::SubtitleRow& row, uint64_t generation) {
  {
    auto store = co_await state.session.lock();
    if (state.session_generation.load() != generation) co_return false;
    if (!session::upsert_row(*store, session::clone_row(row), false)) co_return false;
  }
  state.events_tx.send(session::row_event_text(row));
  co_return true;
}

boost::asio::awaitable<bool> replace_held_row(app::AppState& state, const session::SubtitleRow& row,
                                              uint64_t generation) {
  {
    auto store = co_await state.session.lock();
    if (state.session_generation.load() != generation) co_return false;
    // The check and the write share one lock; releasing it in between would let an edit slip in
    // and be overwritten.
    if (!is_held_gap_row(session::peek_row(*store, row.seq), row)) co_return false;
    session::upsert_row(*store, session::clone_row(row), true);
  }
  state.events_tx.send(session::row_event_text(row));
  co_return true;
}

}  // namespace corvana::pipeline
