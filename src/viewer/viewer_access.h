// The one access rule of a LAN share (token and PIN, expiry, wrong-PIN lock-out) and the history route
// GET /api/viewer/history, mounted on the loopback server and on the share's LAN server alike.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"
#include "viewer/share_env.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::viewer {

struct ViewerSession;

inline constexpr std::string_view kViewerAccessDenied = "Mã PIN không đúng hoặc phiên chia sẻ đã hết hạn";

// The query of /api/viewer/history and /ws/viewer.
struct ViewerQuery {
  std::optional<std::string> t;    // the share token
  std::optional<std::string> pin;
};

// Form-decoded `t` and `pin` (other keys ignored), or the refusal 400 "Failed to deserialize query
// string: duplicate field `t`" / "`pin`" for a key given twice.
[[nodiscard]] std::optional<server::Response> extract_viewer_query(const server::Request& req, ViewerQuery& out);

// Whether `token` and `pin` (empty when not presented) admit a viewer to the share in `slot` at `now`.
// In order, each final when it denies: no share; now at or after expires_at; 10 or more wrong PINs
// counted; then token and PIN compared in constant time. A wrong PIN with the right token adds one to
// the count; a wrong token leaves it alone. A right PIN does not lower the count: the lock-out comes
// after 10 wrong PINs over the share's whole life, however many right ones came between. The caller
// holds the share slot's mutex for the whole call (the count changes only under it).
[[nodiscard]] bool check_viewer_access(const std::shared_ptr<ViewerSession>& slot, std::string_view token,
                                       std::string_view pin, std::chrono::steady_clock::time_point now);

// GET /api/viewer/history: the query first (a duplicate key is its 400, nothing counted); credentials
// from the headers "x-viewer-token" / "x-viewer-pin" when present and readable, else from `t` / `pin`,
// else empty; the access rule under the share slot's mutex; denied: 403 {"error": kViewerAccessDenied};
// allowed: every row of the session in store order (copied under the session lock, written after).
// No other guard: phones on the LAN have neither the session token nor the local Host.
boost::asio::awaitable<server::Response> handle_viewer_history(std::shared_ptr<app::AppState> state, ShareEnv env,
                                                               server::Request req);

}  // namespace corvana::viewer
