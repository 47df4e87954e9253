// POST /api/quit: ends the program from the page. Only signals: the run's capture threads are told to
// stop, a LAN share is closed, held clips are dropped, and the quit signal wakes the shutdown task; the
// reply goes out before the shutdown has run.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"
#include "viewer/share_env.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::server {

// api_guard; then, each under its own lock and never two at once, in this order: live (take the stop
// flag and set it), the share slot (take the share and close it), backlog (empty it), quit_tx (take the sender
// and fire it). Whatever is already gone is skipped, so a second call only answers. {"ok":true}.
boost::asio::awaitable<Response> handle_quit(std::shared_ptr<app::AppState> state,
                                             std::shared_ptr<viewer::ShareSlot> share, Request req);

}  // namespace corvana::server
