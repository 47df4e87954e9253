// The task that translates queued rows, one at a time, until told to stop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.h"
#include "runtime/watch.h"
#include "session/subtitle_row.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::pipeline {

// Takes rows from the translation queue in order and handles each to its end before it looks
// again. A row is skipped without a trace when there is no translation engine, its raw text is
// blank, it is a gap row, its seq is no longer stored or is already "done", or the run's mode is
// "transcript". Otherwise it is translated (no lock held meanwhile) with the preferred domain and
// glossary; the translated row is stored through complete_translation (so a row edited, replaced or
// cleared meanwhile keeps its content) and published. A failed translation stores the row marked
// for review with "Lỗi dịch offline: {}", under the same condition.
//
// Ends when the stop value is true (seen at the latest on the turn after it was sent; the row in
// hand is finished first), when the stop sender is gone, or when the queue is closed.
// Run it on a strand: it races the queue against the stop signal.
boost::asio::awaitable<void> run_translation_worker(std::shared_ptr<app::AppState> state,
                                                    rt::ChannelReceiver<session::SubtitleRow> rows,
                                                    rt::WatchReceiver<bool> stop);

// The language a row is translated from: its `lang` when that is one of "vi", "en", "ja", "ko",
// "zh", "it", "es"; else the language the script of `raw` points to; else "vi" for text with
// Vietnamese letters and "en" for any other.
[[nodiscard]] std::string resolve_source_lang(std::string_view lang, std::string_view raw);

// The language a row is translated into: the run's target, or the preferred one when the run's is
// empty or "auto"; when that is empty, "auto" or the source itself, "en" for a "vi" source and "vi"
// for any other. Never the source.
[[nodiscard]] std::string resolve_target_lang(std::string_view live_target, std::string_view preferred_target,
                                              std::string_view source);

}  // namespace corvana::pipeline
