// The public view of the LAN share that the host's page shows, and GET /api/viewer/status.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"
#include "viewer/share_env.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::viewer {

struct ViewerSession;

// Fields in declared order, which is also the key order of its JSON.
struct ViewerStatus {
  bool enabled = false;  // viewers can get in now: fewer than 10 wrong PINs and a whole second left
  std::string lan_ip;
  std::uint16_t port = 0;
  std::string url;
  std::string pin;
  std::uint64_t expires_in_sec = 0;  // whole seconds to expires_at, 0 once it has passed
  std::string qr_svg;
  std::string firewall_hint;
};

// The status of a stored share at `now`. The caller holds the share slot's mutex.
[[nodiscard]] ViewerStatus build_viewer_status(const ViewerSession& share, std::chrono::steady_clock::time_point now);

// The status with no share: only the machine's LAN address.
[[nodiscard]] ViewerStatus no_share_status(std::string lan_ip);

// Compact JSON, keys in declared order.
[[nodiscard]] std::string viewer_status_json(const ViewerStatus& status);

// 200 application/json with the status.
[[nodiscard]] server::Response viewer_status_response(ViewerStatus status);

// GET /api/viewer/status: api_guard (a refusal takes no lock and probes nothing); then, holding the
// share slot's mutex, the share's status, or the no-share status with a fresh LAN address probe.
boost::asio::awaitable<server::Response> handle_viewer_status(std::shared_ptr<app::AppState> state, ShareEnv env,
                                                              server::Request req);

}  // namespace corvana::viewer
