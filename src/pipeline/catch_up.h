// The catch-up pass: recognises the clips held while the recognisers were busy, oldest first, once
// nothing else is being recognised, and puts each result in the place of the clip's gap row.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvana::app {
struct AppState;
}

namespace corvana::pipeline {

// One pass; returns at once when another pass is running. It takes a clip only while no other
// recognition of a final segment or held clip runs (in_flight 0), and ends when one does or when no
// clip is left. Per clip: a recognised text replaces the gap row by a "Đã xử lý bù" row, counts in
// recovered_clips and is queued for translation; an empty text gives a "Không có lời" gap row; a
// failed recognition gives a "System" failure row for review whose seconds count as dropped. A clip
// of a cleared session, before or after its recognition, is dropped without a row. A gap row that
// was changed meanwhile (edited, posted over) is left as it is. Never fails; a pass dropped at one
// of its waits leaves catch_up_running false and in_flight where it was.
boost::asio::awaitable<void> run_catch_up(std::shared_ptr<app::AppState> state);

}  // namespace corvana::pipeline
