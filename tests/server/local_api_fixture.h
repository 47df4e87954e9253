// A loopback server with a fresh shared state for the local API route tests, and request helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "server/router.h"
#include "support/http_test_client.h"
#include "support/test_server.h"

namespace corvana::testing {

inline constexpr std::string_view kHostLine = "Host: 127.0.0.1:8776\r\n";

class LocalApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = make_temp_dir("corvana-api");
    ts_ = std::make_unique<TestState>(make_test_state(home_));
  }
  void TearDown() override {
    server_.reset();
    ts_.reset();
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(home_);
  }

  app::AppState& state() { return *ts_->state; }

  // Serves the full loopback router (or `router`) from now on; change the state's start-up members first.
  void serve(std::shared_ptr<const server::Router> router = nullptr) {
    server_ = std::make_unique<TestServer>(router ? std::move(router) : server::build_local_router(ts_->state));
  }
  uint16_t port() const { return server_->port(); }

  // Host and the session token, as the page sends them.
  std::string auth() const { return std::string(kHostLine) + "X-Corvana-Token: " + ts_->state->session_token + "\r\n"; }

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
  std::unique_ptr<TestServer> server_;
};

}  // namespace corvana::testing
