// One HTTP/1.1 listener serving a Router: deadlines on every wait for a client, a cap on open
// connections and a bounded graceful stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/result.h"
#include "http/router.h"

namespace corvana::server {

// What one listener allows its clients. Every wait on a client has a deadline, so a client that
// stalls or trickles holds a connection for a bounded time only. The defaults suit the loopback
// server, whose one real client is the user's own browser.
struct ServerLimits {
  // For a request to begin: after the connection opens, and between the requests of a kept-alive one.
  std::chrono::milliseconds idle_timeout{30'000};
  // For the whole request header, from its first byte.
  std::chrono::milliseconds header_timeout{10'000};
  // For the whole request body.
  std::chrono::milliseconds body_timeout{30'000};
  // For each reply to be taken by the client.
  std::chrono::milliseconds write_timeout{30'000};
  // After stop(): how long requests in progress may still finish before their connections are closed.
  std::chrono::milliseconds stop_grace{5'000};
  // Open connections, WebSocket ones included. At the cap a new connection takes the place of the one
  // that has been replaceable longest: waiting for its next request, or still reading its header (a
  // header that arrives a byte at a time must not hold a place for its whole deadline). When none is
  // replaceable, the new one is closed at once.
  std::size_t max_connections = 256;
  // Open connections from one peer address, WebSocket ones included; 0 for no such limit. At the limit
  // a new connection from that address takes the place of that address's longest replaceable one, or
  // is closed at once when it has none; other addresses are not touched.
  std::size_t max_connections_per_peer = 0;
  // Bytes of one request header.
  std::size_t header_limit = 64 * 1024;
  // The body of a route that takes none is read and dropped up to this many bytes (413 beyond), and
  // after a refusal up to this much is read, so the client gets to see the reply before the close.
  std::size_t drain_limit = 8u << 20;
};

// A snapshot of a server's connections, for diagnostics and tests.
struct ConnectionCounts {
  std::size_t open = 0;      // every connection of the table, WebSocket ones included
  std::size_t waiting = 0;   // waiting for a request to begin
  std::size_t reading_header = 0;  // reading a request header
  std::size_t upgraded = 0;  // owned by a WebSocket route
};

class HttpServer {
 public:
  // Serves `router` on the bound, listening `acceptor`.
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router, ServerLimits limits = {});
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections until stop(); then closes the connections that wait for a request, lets the
  // requests in progress finish for at most `stop_grace`, closes what is left and returns. Upgraded
  // (WebSocket) connections are not waited for and stay open. An accept failure other than the stop
  // is retried shortly.
  boost::asio::awaitable<Status> run();

  // Thread-safe; may be called before, during or after run().
  void stop();

  // The connections open now. Thread-safe.
  ConnectionCounts connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvana::server
