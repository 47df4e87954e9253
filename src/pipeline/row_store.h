// How the live pipeline writes rows into the session: under the session lock, only for the session
// the work began in, with the row event published once the row is stored.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "session/subtitle_row.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::pipeline {

// Stores a copy of `row` (never over a row whose translation was finished) and publishes its row
// event, unless the session was cleared since `generation`: the clear raises the generation before
// it takes the session lock, so looking under that lock leaves no gap. False when nothing was
// stored.
[[nodiscard]] boost::asio::awaitable<bool> store_row(app::AppState& state, const session::SubtitleRow& row,
                                                     uint64_t generation);

// The catch-up pass's write: replaces the gap row that was stored for a held clip by `row`, but only
// while the stored row of that seq is still that gap row (same start_ms, status "gap", the held
// provider), so a row the user edited or the page posted meanwhile keeps its text; and only for the
// session of `generation`. False when nothing was stored.
[[nodiscard]] boost::asio::awaitable<bool> replace_held_row(app::AppState& state, const session::SubtitleRow& row,
                                                            uint64_t generation);

}  // namespace corvana::pipeline
