// The one road by which a cut piece of speech becomes visible: a partial event, or a stored,
// published and queued transcript row.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pipeline/segmenter.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::pipeline {

// Recognises one segment and publishes, stores and queues what comes of it. Never fails and returns
// nothing; it may take seconds while it waits for a recogniser. Any number of calls may run at once.
// source_label: "Mic", "Đối tác" or "Tab". The segment's `stream` keeps utterance numbers of
// different segmenters apart (see SegmenterState::stream).
//
// A partial is recognised only while at most one recognition runs, and published as a "partial"
// event unless its utterance's final segment was already taken. A final segment becomes a row:
// recognised (more than three recognitions running: held for the catch-up pass or given up, with a
// gap row saying which), dropped when another source said the same just before, labelled by speaker
// for "Mic" clips of 0.8 s or more, stored, published and queued for translation; a catch-up pass
// follows. Work of a session cleared meanwhile stores and publishes nothing. Dropped at one of its
// waits (as at shutdown), a call leaves no lock, permit or count taken.
boost::asio::awaitable<void> handle_utterance(std::shared_ptr<app::AppState> state, std::string source_label,
                                              SpeechSegment segment);

// The recognition language for a run's language setting and a source label: a language code as it
// is; "auto-all" as it is; "vi-en" gives "vi" for "Mic" and "en" for the others, "en-vi" the other
// way round; anything else "auto".
[[nodiscard]] std::string choose_asr_language(std::string_view language, std::string_view source_label);

}  // namespace corvana::pipeline
