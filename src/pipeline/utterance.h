// The one road by which a cut piece of speech becomes visible: a partial event, or a stored,
// published and queued transcript row.
#pragma once

#include <memory>
#include <string>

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
boost::asio::awaitable<void> handle_utterance(std::shared_ptr<app::AppState> state, std::string source_label,
                                              SpeechSegment segment);

}  // namespace corvana::pipeline
