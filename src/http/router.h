// An exact path-and-method route table. Unknown paths get 404, known paths with another method 405.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/http.h"

namespace corvana::rt {
struct WsUpgradeRequest;
}

namespace corvana::server {

// Whether the server reads the body as JSON for the route: a JSON route refuses a non-JSON Content-Type
// (415) and a body over kJsonBodyLimit (413) before its handler runs. A route without one gets an empty
// body: whatever body comes is read and dropped, and one over the server's drain limit is refused (413).
enum class Body { none, json };

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// A WebSocket route. The server has already checked the upgrade headers and read the whole request;
// the handler owns the connection from here: it answers a refusal with send_response() or accepts
// the upgrade (an rt::WebSocket over the stream's socket, accept(ws_upgrade_request(req))).
using UpgradeHandler = std::function<boost::asio::awaitable<void>(Request, boost::beast::tcp_stream)>;

struct Route {
  http::verb method;
  std::string path;
  Body body = Body::none;
  Handler handler;          // plain routes
  UpgradeHandler upgrade;   // WebSocket routes (GET only)
};

class Router {
 public:
  void add(http::verb method, std::string path, Body body, Handler handler);
  void add_upgrade(std::string path, UpgradeHandler handler);

  // The route for an exact path and method; `path_known` tells 404 from 405 when there is none.
  const Route* find(http::verb method, std::string_view path, bool& path_known) const;
  // The methods a path serves, for the Allow header of a 405.
  std::string allowed_methods(std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// Writes one reply on a connection that a WebSocket route refuses.
boost::asio::awaitable<void> send_response(boost::beast::tcp_stream& stream, Response res);

// The request as a WebSocket's accept() takes it: target, version and every header field in order.
[[nodiscard]] rt::WsUpgradeRequest ws_upgrade_request(const Request& req);

}  // namespace corvana::server
