// The LAN share switch (POST /api/viewer/toggle on the loopback server), the share's LAN server and its
// expiry task.
//
// Switching on opens a second HTTP server on every IPv4 interface (port 8777, or one the system picks
// when 8777 is taken) that serves only the four viewer routes, draws a token and PIN, and stores the
// share; switching off ends it at once. The toggle holds the share slot's mutex from its first step to its
// reply, binds, probes and waits included, so every other user of the slot sees no share or a whole one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/broadcast.h"
#include "runtime/json_reader.h"
#include "runtime/oneshot.h"
#include "http/http.h"
#include "http/router.h"
#include "viewer/share_env.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::viewer {

// The body of POST /api/viewer/toggle: {"enable": bool} (required; other keys ignored) or [bool].
struct ViewerToggleReq {
  bool enable = false;
};
bool read_viewer_toggle_req(json::Reader& reader, ViewerToggleReq& out);

// POST /api/viewer/toggle (JSON body): the body's refusals (400/422) come before api_guard; then
// viewer_toggle.
boost::asio::awaitable<server::Response> handle_viewer_toggle(std::shared_ptr<app::AppState> state, ShareEnv env,
                                                              server::Request req);

// api_guard, then under the share slot's mutex:
//   off: any share ended, {"type":"viewer_closed"} published (also with no share), 200 {"enabled":false};
//   on with a share whose status is enabled: that status, nothing changed;
//   on otherwise: a share that can no longer admit anyone is closed (its viewers told, no bus event),
//   80 ms pass for its port to be let go, then a new share is made and its status answered; when neither
//   0.0.0.0:8777 nor 0.0.0.0:0 can be bound, 500 {"error":"Không mở được cổng LAN: <system text>"} and no
//   share.
boost::asio::awaitable<server::Response> viewer_toggle(std::shared_ptr<app::AppState> state, ShareEnv env,
                                                       const server::Request& req, bool enable);

// The share's LAN router: GET /view, /styles.css, /api/viewer/history and /ws/viewer, nothing else.
[[nodiscard]] std::shared_ptr<const server::Router> build_lan_router(std::shared_ptr<app::AppState> state,
                                                                     ShareEnv env);

// Serves `router` on the bound, listening `acceptor` with `limits` (slow, idle and surplus clients are
// cut; see ServerLimits) until `shutdown` is fired or dropped; then the
// listening socket closes at once, requests in progress finish, idle connections close, and it returns
// once the last one has. Upgraded viewer sockets are not its connections: they end with the share.
boost::asio::awaitable<void> serve_viewer_lan(boost::asio::ip::tcp::acceptor acceptor,
                                              std::shared_ptr<const server::Router> router,
                                              rt::OneshotReceiver<std::monostate> shutdown,
                                              server::ServerLimits limits);

// Sleeps until `at` on `clock`, then ends the share in the slot if its token is still `token` (as a
// switch-off does, {"type":"viewer_closed"} included); a share switched off or replaced meanwhile
// leaves a newer share alone.
boost::asio::awaitable<void> expire_viewer_share(std::shared_ptr<ShareSlot> share,
                                                 rt::BroadcastSender<std::string> events, std::string token,
                                                 std::chrono::steady_clock::time_point at,
                                                 std::shared_ptr<const ShareClock> clock);

}  // namespace corvana::viewer
