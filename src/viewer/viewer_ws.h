// The viewer's live feed, GET /ws/viewer on the loopback server and on the share's LAN server: the
// checks that admit a phone, then one task that forwards what a viewer may see and one that reads and
// drops whatever the phone sends. The share is read-only: nothing a viewer sends has any effect.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/http.h"
#include "viewer/share_env.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::viewer {

// Largest message a viewer may send: viewers have nothing to say, so anything bigger ends the
// connection (close code 1009) instead of being buffered.
inline constexpr std::size_t kViewerMessageLimit = 4096;
// How often an open viewer socket checks the share's expiry on its own.
inline constexpr std::chrono::seconds kViewerExpiryCheck{15};

// Whether a bus text goes to viewers: it holds, as a plain substring, the compact pair "type" with
// "row", "partial", "viewer_closed" or "session_cleared" (the JSON is not parsed).
[[nodiscard]] bool viewer_forwards(std::string_view bus_text);

// Checks of GET /ws/viewer in order, each a plain-text reply on the connection: the query (a key given
// twice: 400), the Origin rule (with Host and Origin both present and readable the Origin must be
// "http://" or "https://" followed by the Host: else 403 "Invalid viewer origin"), then the access rule
// with the query's `t` and `pin` only (403 "Invalid viewer credentials"; a wrong PIN with the right token
// counts). Admitted: the upgrade is accepted and the connection's two tasks run on its own strand until
// both end; the caller does not wait for them. The sender forwards every bus text that
// viewer_forwards() passes, in bus order, and ends with {"type":"viewer_closed"} and a Close frame when
// the share is closed or a check (at once, then every kViewerExpiryCheck) finds its expiry passed. A
// phone that has not taken a frame within the LAN server's write deadline (`env.lan_limits`) is cut, so
// a stalled viewer neither holds its connection past the share's end nor keeps a frame buffered forever.
boost::asio::awaitable<void> handle_viewer_ws(std::shared_ptr<app::AppState> state, ShareEnv env, server::Request req,
                                              boost::beast::tcp_stream stream);

}  // namespace corvana::viewer
