// An in-process server for route tests: a router served on 127.0.0.1 with a port the system picks,
// on its own io_context with worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/app_state.h"
#include "http/http_server.h"
#include "http/router.h"

namespace corvana::testing {

class TestServer {
 public:
  explicit TestServer(std::shared_ptr<const server::Router> router, unsigned threads = 2,
                      server::ServerLimits limits = {});
  ~TestServer();  // stops serving and joins the threads
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  boost::asio::io_context& io() { return io_; }
  server::ConnectionCounts connections() const { return server_->connections(); }
  // Stops serving and waits until serving has returned (or 20 s have passed); joins the threads.
  void stop();
  // Stops serving and waits at most `limit` for serving to return; true when it did. Threads keep running.
  bool stop_and_wait(std::chrono::milliseconds limit);

 private:
  boost::asio::io_context io_;
  std::unique_ptr<server::HttpServer> server_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  std::promise<void> served_;
  std::shared_future<void> served_future_;
};

// A shared state as start-up would build it, with no engines, the session journal below `home`,
// and the channel ends a test may want. The translation queue's receiver and the quit receiver are
// kept here so sends succeed.
struct TestState {
  std::shared_ptr<app::AppState> state;
  rt::ChannelReceiver<session::SubtitleRow> translate_rx;
  rt::OneshotReceiver<std::monostate> quit_rx;
};
TestState make_test_state(const std::filesystem::path& home);

// A fresh empty folder below the system's temporary folder, removed by the caller when it wants.
std::filesystem::path make_temp_dir(std::string_view prefix);

}  // namespace corvana::testing
