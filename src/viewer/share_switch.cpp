#include "viewer/share_switch.h"

#include <array>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/app_state.h"
#include "platform/listener.h"
#include "runtime/task.h"
#include "http/guards.h"
#include "http/http_server.h"
#include "http/embedded_files.h"
#include "viewer/firewall_hint.h"
#include "viewer/lan_address.h"
#include "viewer/qr_svg.h"
#include "viewer/view_page.h"
#include "viewer/viewer_access.h"
#include "viewer/viewer_session.h"
#include "viewer/viewer_status.h"
#include "viewer/viewer_ws.h"

namespace corvana::viewer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::array<json::Field<ViewerToggleReq>, 1> kToggleFields{{
    {"enable", [](json::Reader& r, ViewerToggleReq& out) { return r.read_bool(out.enable); }, true},
}};

// A listening acceptor on 0.0.0.0:`port`, or the system's error. A new share takes 8777 back at
// once while connections of the old one linger; a port another program listens on still refuses.
boost::system::error_code listen_on_lan(tcp::acceptor& acceptor, std::uint16_t port) {
  return platform::listen_on(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port));
}

asio::awaitable<void> run_lan_server(std::shared_ptr<server::HttpServer> server) {
  auto status = co_await server->run();
  (void)status;  // a serving failure never reaches the user
}

asio::awaitable<void> await_viewer_shutdown(std::shared_ptr<server::HttpServer> server,
                                            rt::OneshotReceiver<std::monostate> shutdown) {
  auto fired = co_await shutdown.wait();  // fired or dropped: either ends the share's server
  (void)fired;
  server->stop();
}

}  // namespace

bool read_viewer_toggle_req(json::Reader& reader, ViewerToggleReq& out) {
  return json::read_record(reader, out, "struct ViewerToggleReq", kToggleFields);
}

asio::awaitable<server::Response> handle_viewer_toggle(std::shared_ptr<app::AppState> state, ShareEnv env,
                                                       server::Request req) {
  ViewerToggleReq body;
  if (auto refusal = server::read_json_body(req, body, read_viewer_toggle_req, json::After::ignore)) {
    co_return std::move(*refusal);
  }
  co_return co_await viewer_toggle(std::move(state), std::move(env), req, body.enable);
}

asio::awaitable<server::Response> viewer_toggle(std::shared_ptr<app::AppState> state, ShareEnv env,
                                                const server::Request& req, bool enable) {
  if (auto refusal = server::api_guard(req, state->session_token)) co_return std::move(*refusal);
  // Asked before the lock: the system's answer may take seconds, and every viewer check waits for it.
  std::optional<std::string> network_category;
  if (enable) network_category = co_await ask_network_category();
  auto slot = co_await env.slot->lock();

  if (!enable) {
    end_share_and_announce(*slot, state->events_tx);
    co_return server::json_reply(server::http::status::ok, R"({"enabled":false})");
  }

  if (*slot) {
    auto status = build_viewer_status(**slot, env.clock->now());
    if (status.enabled) co_return viewer_status_response(std::move(status));
    // Expired or locked: its viewers are told through the closed signal; the bus hears nothing.
    std::shared_ptr<ViewerSession> old = std::move(*slot);
    slot->reset();
    close_viewer_session(*old);
    co_await rt::sleep_for(kPortReleaseWait);
  }

  // The LAN server and the expiry task outlive the request: they run on the program's own
  // io_context, not on the strand of the connection that switched the share on.
  const auto ex = rt::unstranded(co_await asio::this_coro::executor);
  tcp::acceptor acceptor(ex);
  if (listen_on_lan(acceptor, kViewerPort)) {
    if (auto ec = listen_on_lan(acceptor, 0)) {
      co_return server::api_error(server::http::status::internal_server_error, "Không mở được cổng LAN: " + ec.message());
    }
  }
  boost::system::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  const std::uint16_t port = ec ? kViewerPort : local.port();

  const std::string lan_ip = probe_lan_ip();
  const std::string token = new_viewer_token(env.random);
  const std::string pin = new_viewer_pin(env.random);
  const std::string url = viewer_share_url(lan_ip, port, token);
  const std::string qr_svg = render_viewer_qr_svg(url + "&pin=" + pin);
  const std::string hint = firewall_hint_for(network_category, port);

  auto [shutdown_tx, shutdown_rx] = rt::make_oneshot<std::monostate>();
  // The watch's first receiver is dropped at once: a fresh share has no viewer listening.
  auto closed_tx = rt::make_watch<bool>(false).first;

  auto router = build_lan_router(state, env);
  rt::spawn(ex, serve_viewer_lan(std::move(acceptor), std::move(router), std::move(shutdown_rx), env.lan_limits), "viewer LAN server");
  // One instant for the record and the expiry task, so the share ends exactly when its status says.
  const auto expires_at = env.clock->now() + kViewerShareTtl;
  rt::spawn(ex, expire_viewer_share(env.slot, state->events_tx, token, expires_at, env.clock), "viewer share expiry");

  auto share = std::make_shared<ViewerSession>(std::move(shutdown_tx), std::move(closed_tx));
  share->token = token;
  share->pin = pin;
  share->lan_ip = lan_ip;
  share->url = url;
  share->qr_svg = qr_svg;
  share->firewall_hint = hint;
  share->expires_at = expires_at;
  share->port = port;
  auto status = build_viewer_status(*share, env.clock->now());
  *slot = std::move(share);
  co_return viewer_status_response(std::move(status));
}

std::shared_ptr<const server::Router> build_lan_router(std::shared_ptr<app::AppState> state, ShareEnv env) {
  auto router = std::make_shared<server::Router>();
  const server::AssetLookup assets = env.assets;
  using server::Body;
  using server::Request;
  namespace http = server::http;
  router->add(http::verb::get, "/view", Body::none, [assets](Request req) { return handle_view(std::move(req), assets); });
  router->add(http::verb::get, "/styles.css", Body::none,
              [assets](Request req) { return server::handle_styles_css(std::move(req), assets); });
  router->add(http::verb::get, "/api/viewer/history", Body::none,
              [state, env](Request req) { return handle_viewer_history(state, env, std::move(req)); });
  router->add_upgrade("/ws/viewer", [state, env](Request req, boost::beast::tcp_stream stream) {
    return handle_viewer_ws(state, env, std::move(req), std::move(stream));
  });
  return router;
}

asio::awaitable<void> serve_viewer_lan(tcp::acceptor acceptor, std::shared_ptr<const server::Router> router,
                                       rt::OneshotReceiver<std::monostate> shutdown, server::ServerLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto server = std::make_shared<server::HttpServer>(std::move(acceptor), std::move(router), limits);
  co_await (run_lan_server(server) && await_viewer_shutdown(server, std::move(shutdown)));
}

asio::awaitable<void> expire_viewer_share(std::shared_ptr<ShareSlot> share, rt::BroadcastSender<std::string> events,
                                          std::string token, std::chrono::steady_clock::time_point at,
                                          std::shared_ptr<const ShareClock> clock) {
  co_await clock->sleep_until(at);
  auto slot = co_await share->lock();
  if (*slot && (*slot)->token == token) end_share_and_announce(*slot, events);
}

}  // namespace corvana::viewer
