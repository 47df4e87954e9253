// The task that translates queued rows, one at a time, until told to stop.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.h"
#include "runtime/watch.h"
#include "session/subtitle_row.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::pipeline {

// Ends when the stop value it sees is true or the queue is closed; a row in hand is finished first.
boost::asio::awaitable<void> run_translation_worker(std::shared_ptr<app::AppState> state,
                                                    rt::ChannelReceiver<session::SubtitleRow> rows,
                                                    rt::WatchReceiver<bool> stop);

}  // namespace corvana::pipeline
