// The main page's WebSocket at /ws: the checks that admit a connection, then one forwarder of every
// event-bus text and one reader of the client's frames per connection.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/http.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::server {

// Checks of GET /ws in order, each answered as a plain-text reply on the connection:
//   the query (`token` given twice: 400 "Failed to deserialize query string: duplicate field `token`"),
//   host_guard, Origin ("Invalid WS origin"), the `token` query against the session token ("Invalid WS
//   token"). The upgrade headers were checked by the server before.
// On success the upgrade is accepted and the connection is served until either side ends it: a new
// receiver of the event bus forwards every text, unchanged and in bus order, as one text frame; a
// receiver that falls behind skips what it missed. The connection's own task runs it, so serving
// shutdown does not wait for it.
boost::asio::awaitable<void> handle_ws(std::shared_ptr<app::AppState> state, Request req,
                                       boost::beast::tcp_stream stream);

}  // namespace corvana::server
