// One HTTP/1.1 listener serving a Router, with graceful shutdown.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/result.h"
#include "server/router.h"

namespace corvana::server {

class HttpServer {
 public:
  // Serves `router` on the bound, listening `acceptor`.
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections until stop(); then lets requests in progress finish, closes idle keep-alive
  // connections and returns. Upgraded (WebSocket) connections are not waited for. An accept failure
  // other than the stop ends serving with its error text.
  boost::asio::awaitable<Status> run();

  // Thread-safe; may be called before, during or after run().
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvana::server
