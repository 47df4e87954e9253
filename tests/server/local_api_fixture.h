// A loopback server with a fresh shared state for the local API route tests, and request helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app_state.h"
#include "server/local_router.h"
#include "support/http_test_client.h"
#include "support/test_server.h"

namespace corvana::testing {

// Runs one coroutine to its end on a private io_context and returns its value (a lock guard, say, which
// the test may then hold and drop on its own thread).
template <class T>
T await_now(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failed;
  // Lock guards have no default state, which co_spawn of an awaitable<T> needs: store from inside.
  auto body = [](boost::asio::awaitable<T> inner, std::optional<T>* into) -> boost::asio::awaitable<void> {
    into->emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(io, body(std::move(op), &out), [&](std::exception_ptr e) { failed = e; });
  io.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

inline void await_now(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  std::exception_ptr failed;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { failed = e; });
  io.run();
  if (failed) std::rethrow_exception(failed);
}

inline constexpr std::string_view kHostLine = "Host: 127.0.0.1:8776\r\n";

// A fresh data folder and shared state; the server starts with serve().
class LocalApi {
 public:
  LocalApi() : home_(make_temp_dir("corvana-api")), ts_(std::make_unique<TestState>(make_test_state(home_))) {}
  ~LocalApi() {
    server_.reset();
    ts_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  app::AppState& state() { return *ts_->state; }

  // The slot of the LAN share that the full loopback router's routes use.
  viewer::ShareSlot& share_slot() { return *share_; }

  // Serves the full loopback router (or `router`) from now on; change the state's start-up members first.
  void serve(std::shared_ptr<const server::Router> router = nullptr) {
    if (!router) {
      viewer::ShareEnv env = viewer::default_share_env();
      env.slot = share_;
      router = server::build_local_router(ts_->state, std::move(env));
    }
    server_ = std::make_unique<TestServer>(std::move(router));
  }
  uint16_t port() const { return server_->port(); }

  // Host and the session token, as the page sends them.
  std::string auth() const {
    std::string h = host_and("X-Corvana-Token: ");
    h.append(ts_->state->session_token).append("\r\n");
    return h;
  }
  // The Host line followed by `rest`.
  static std::string host_and(std::string_view rest) {
    std::string h(kHostLine);
    h.append(rest);
    return h;
  }

  HttpReply get(std::string_view target, std::string_view headers) {
    return http_request(port(), "GET", target, headers);
  }
  HttpReply post(std::string_view target, std::string_view headers, std::string_view body = {}) {
    return http_request(port(), "POST", target, headers, body);
  }
  // A JSON POST with the session token.
  HttpReply post_json(std::string_view target, std::string_view body) {
    return post(target, auth() + "Content-Type: application/json\r\n", body);
  }

  std::filesystem::path home_;
  std::unique_ptr<TestState> ts_;
  std::shared_ptr<viewer::ShareSlot> share_ = std::make_shared<viewer::ShareSlot>();
  std::unique_ptr<TestServer> server_;
};

class LocalApiTest : public ::testing::Test, public LocalApi {};

}  // namespace corvana::testing
