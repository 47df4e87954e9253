#include "pipeline/utterance.h"

#include "app/app_state.h"

namespace corvana::pipeline {

// Segments are dropped until recognition is wired in here.
boost::asio::awaitable<void> handle_utterance(std::shared_ptr<app::AppState>, std::string, SpeechSegment) {
  co_return;
}

}  // namespace corvana::pipeline
