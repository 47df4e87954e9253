#include "server/local_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "local_api_fixture.h"

namespace corvana::testing {
namespace {

class LocalRouter : public LocalApiTest {
 protected:
  void SetUp() override { serve(); }
};

// With two Host headers, which one a reader takes decides whether the request is the page's own; none
// of the loopback routes may be reached that way, in either order.
TEST_F(LocalRouter, ARequestWithTwoHostHeadersIsRefusedBeforeAnyRoute) {
  const std::string token = "X-Corvana-Token: " + state().session_token + "\r\n";
  const std::string two_hosts = "Host: 127.0.0.1:8776\r\nHost: evil.example\r\n";
  auto request = [](std::string_view line, std::string_view headers, std::string_view body = {}) {
    return std::string(line) + " HTTP/1.1\r\n" + std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
  };
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"main page, local first", request("GET /", two_hosts)},
      {"main page, local second", request("GET /", "Host: evil.example\r\nHost: 127.0.0.1:8776\r\n")},
      {"main page, same host twice", request("GET /", "Host: 127.0.0.1:8776\r\nhost: 127.0.0.1:8776\r\n")},
      {"API with the token", request("GET /api/ready", "Host: 127.0.0.1:8776\r\nHOST: evil.example\r\n" + token)},
      {"API without a guard", request("GET /api/app-info", two_hosts)},
      {"WebSocket", websocket_upgrade_request("/ws?token=" + state().session_token, two_hosts)},
      {"unknown path", request("GET /nope", two_hosts)},
      {"JSON body", request("POST /api/language", two_hosts + token + "Content-Type: application/json\r\n",
                            "{\"language\":\"en\"}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = http_exchange(port(), c.request);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "More than one Host header");
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(state().events_tx.receiver_count(), 0u);
  EXPECT_EQ(get("/", host_and("")).status, 200);
}

TEST_F(LocalRouter, ARequestWithTwoOriginHeadersIsRefusedByTheOriginCheck) {
  auto reply = get("/api/ready", auth() + "Origin: http://127.0.0.1:8776\r\nOrigin: http://evil.example\r\n");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "Invalid origin");
  EXPECT_EQ(get("/api/ready", auth() + "Origin: http://127.0.0.1:8776\r\n").status, 200);
}

// A route that takes no body reads at most the drain limit of one before refusing it, whoever sends it.
TEST_F(LocalRouter, ABodySentToARouteThatTakesNoneIsCappedBeforeItsGuard) {
  auto huge = http_exchange(port(), "GET /api/ready HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1000000000\r\n\r\n");
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, "Failed to buffer the request body: length limit exceeded");

  // An endless chunked body to the clear route: refused once the cap is passed.
  RawClient endless(port());
  ASSERT_TRUE(endless.send("POST /api/session/clear HTTP/1.1\r\n" + auth() + "Transfer-Encoding: chunked\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    while (!stop && endless.send(chunk)) {
    }
  });
  auto reply = endless.read_reply();
  stop = true;
  feeder.join();
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace
}  // namespace corvana::testing
