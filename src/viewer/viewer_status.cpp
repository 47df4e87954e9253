/*
 * Turns the share slot into the JSON reply of the status request. The handler passes the guard,
 * locks the slot and picks one of two builders: one copies a stored share's fields and derives its
 * remaining time, the other fills in just an address. Both results go through the same serialiser,
 * so the page gets the same eight keys with or without a share.
 */
#include "viewer/viewer_status.h"

#include "app/app_state.h"
#include "runtime/json_writer.h"
#include "http/guards.h"
#include "viewer/lan_address.h"
#include "viewer/viewer_session.h"

namespace corvana::viewer {

ViewerStatus build_viewer_status(const ViewerSession& share, std::chrono::steady_clock::time_point now) {
  ViewerStatus status;
  // Without this test a past expiry would give a negative count, which the unsigned cast turns
  // into a huge number.
  if (share.expires_at > now) {
    status.expires_in_sec =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(share.expires_at - now).count());
  }
  // Depends on the seconds set above, which are truncated: 1.9 s left gives 1 and can be enabled,
  // 0.9 s gives 0 and is not.
  status.enabled = share.failed_pin_attempts.load() < kMaxPinFailures && status.expires_in_sec != 0;
  status.lan_ip = share.lan_ip;
  status.port = share.port;
  status.url = share.url;
  status.pin = share.pin;
  status.qr_svg = share.qr_svg;
  status.firewall_hint = share.firewall_hint;
  return status;
}

ViewerStatus no_share_status(std::string lan_ip) {
  ViewerStatus status;
  status.lan_ip = std::move(lan_ip);
  return status;
}

std::string viewer_status_json(const ViewerStatus& status) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("enabled");
  w.boolean(status.enabled);
  w.key("lan_ip");
  w.string(status.lan_ip);
  w.key("port");
  w.u64(status.port);
  w.key("url");
  w.string(status.url);
  w.key("pin");
  w.string(status.pin);
  w.key("expires_in_sec");
  w.u64(status.expires_in_sec);
  w.key("qr_svg");
  w.string(status.qr_svg);
  w.key("firewall_hint");
  w.string(status.firewall_hint);
  w.end_object();
  return out;
}

server::Response viewer_status_response(ViewerStatus status) {
  return server::json_reply(server::http::status::ok, viewer_status_json(status));
}

boost::asio::awaitable<server::Response> handle_viewer_status(std::shared_ptr<app::AppState> state, ShareEnv env,
                                                              server::Request req) {
  if (auto refusal = server::api_guard(req, state->session_token)) co_return std::move(*refusal);
  // Held until the reply is built, since the builder reads the share by reference.
  auto slot = co_await env.slot->lock();
  if (!*slot) co_return viewer_status_response(no_share_status(probe_lan_ip()));
  co_return viewer_status_response(build_viewer_status(**slot, env.clock->now()));
}

}  // namespace corvana::viewer
