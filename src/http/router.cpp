/*
 * Routes sit in one vector that lookups scan in registration order, so the first of two entries
 * with the same path and method wins; the free functions serve WebSocket handlers that refuse or
 * accept an upgrade.
 */
#include "http/router.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

#include "runtime/websocket.h"

namespace corvana::server {

void Router::add(http::verb method, std::string path, Body body, Handler handler) {
  routes_.push_back(Route{method, std::move(path), body, std::move(handler), {}});
}

void Router::add_upgrade(std::string path, UpgradeHandler handler) {
  // The plain handler stays empty, so a caller must test which of the two is set before calling.
  routes_.push_back(Route{http::verb::get, std::move(path), Body::none, {}, std::move(handler)});
}

const Route* Router::find(http::verb method, std::string_view path, bool& path_known) const {
  path_known = false;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    path_known = true;
    // Points into the vector: a later add() may reallocate it and leave this dangling.
    if (r.method == method) return &r;
  }
  return nullptr;
}

std::string Router::allowed_methods(std::string_view path) const {
  std::string out;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    if (!out.empty()) out.append(",");
    out.append(http::to_string(r.method));
  }
  return out;
}

boost::asio::awaitable<void> send_response(boost::beast::tcp_stream& stream, Response res) {
  // Must precede the write, as it alters the header being sent.
  res.keep_alive(false);
  // as_tuple turns a failed write into an error code instead of an exception.
  auto [ec, n] = co_await http::async_write(stream, res, boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  if (!ec) {
    boost::system::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }
}

rt::WsUpgradeRequest ws_upgrade_request(const Request& req) {
  rt::WsUpgradeRequest out;
  out.target = std::string(req.msg.target());
  out.version = req.msg.version();
  // Copies each name and value, so the result outlives the request.
  for (const auto& field : req.msg) out.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

}  // namespace corvana::server
