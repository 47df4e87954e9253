/*
 * Runs a small router behind a real loopback server and checks what comes back over the socket:
 * body limits, JSON refusals, query decoding, 404 and 405, keep-alive and stopping. The tests
 * build their routes with test_router, whose handlers echo what they were given, so a reply shows
 * what the server handed over. In the JSON route the body is read first and the token checked
 * second, and the refusal tests depend on that order. Requests go out either through http_request,
 * one at a time, or as raw text through http_exchange when framing or several requests on one
 * connection matter.
 */
#include "server/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "config/preferences.h"
#include "server/guards.h"
#include "support/http_test_client.h"
#include "support/test_server.h"

namespace corvana::server {
namespace {
using testing::http_exchange;
using testing::http_request;

const std::string kToken(48, 'f');
// Built from kToken, which must stay defined above it: globals of one source file are initialised
// in the order of their definitions.
const std::string kGoodHeaders = "Host: 127.0.0.1:8776\r\nX-Corvana-Token: " + kToken + "\r\n";

// A router with one JSON route that reads the preferences record and then guards, as the real route does.
std::shared_ptr<const Router> test_router(std::shared_ptr<std::promise<void>> slow_started = nullptr) {
  auto router = std::make_shared<Router>();
  // The request is taken by value, so it lives in the coroutine's own frame for as long as the
  // handler runs.
  router->add(http::verb::post, "/api/preferences", Body::json, [](Request req) -> boost::asio::awaitable<Response> {
    config::UserPreferences prefs;
    // A returned value is the finished refusal and ends the request; an empty one means prefs has
    // been filled. After::ignore is what lets text behind a complete object pass, as the "trailing
    // text accepted" row shows.
    if (auto refusal = read_json_body(req, prefs, config::read_user_preferences_record, json::After::ignore)) {
      co_return std::move(*refusal);
    }
    if (auto refusal = api_guard(req, kToken)) co_return std::move(*refusal);
    co_return json_reply(http::status::ok, "{\"font_size\":" + std::to_string(prefs.font_size) + "}");
  });
  router->add(http::verb::get, "/query", Body::none, [](Request req) -> boost::asio::awaitable<Response> {
    QueryMap q;
    // Just the listed keys reach the map. Others are skipped even when repeated, so x=1&x=2 gives
    // an empty 200.
    if (auto refusal = parse_query(req.query, {"token", "format"}, q)) co_return std::move(*refusal);
    std::string out;
    for (const auto& [k, v] : q) out += k + "=" + v + ";";
    co_return text_reply(http::status::ok, out);
  });
  router->add(http::verb::post, "/drop", Body::none, [](Request req) -> boost::asio::awaitable<Response> {
    // Answers with the size of the body the handler sees, which tells a dropped body from one that
    // was stored.
    co_return text_reply(http::status::ok, "dropped " + std::to_string(req.msg.body().size()));
  });
  router->add(http::verb::get, "/slow", Body::none, [slow_started](Request) -> boost::asio::awaitable<Response> {
    // Tells the test that the handler is running. A promise can be set once, so a router built
    // with one can serve /slow a single time.
    if (slow_started) slow_started->set_value();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return text_reply(http::status::ok, "slow done");
  });
  return router;
}

// One row of the refusal table: what is sent, and the status and exact text that must come back.
struct RefusalCase {
  const char* name;
  std::string content_type;  // "" = no header
  std::string body;
  int status;
  std::string text;
};

TEST(JsonBody, RefusalsComeBeforeTheGuardWithTheirExactTexts) {
  testing::TestServer server(test_router());
  // One byte more than 2 MiB (2 * 1024 * 1024 = 2097152). It is all blanks, so a 413 rather than a
  // JSON error shows that the size is judged before the text is parsed.
  const std::string big(2'097'153, ' ');
  // Rows answered with 26 show the default font size, since their body sets nothing. The
  // twelve-element array fails at column 48, where its last element stands: the record takes
  // eleven, and After::ignore does not excuse extra elements inside the array.
  const RefusalCase cases[] = {
      {"no content type", "", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"json with charset", "application/json; charset=utf-8", "{\"font_size\":30}", 200, "{\"font_size\":30}"},
      {"+json subtype", "application/vnd.corvana+json", "{}", 200, "{\"font_size\":26}"},
      {"upper case type", "Application/JSON", "{}", 200, "{\"font_size\":26}"},
      {"too large", "application/json", big, 413, "Failed to buffer the request body: length limit exceeded"},
      {"empty body", "application/json", "", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"twelve elements", "application/json", "[\"auto\",\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",1,true,\"h\",1]", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 48"},
      {"scalar body", "application/json", "42", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `42`, expected struct "
       "UserPreferences at line 1 column 2"},
      {"duplicate field", "application/json", "{\"theme\": \"dark\", \"theme\": \"light\"}", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `theme` at line 1 column 25"},
      {"float font size", "application/json", "{\"font_size\": 26.0}", 422,
       "Failed to deserialize the JSON body into the target type: font_size: invalid type: floating point `26.0`, "
       "expected u16 at line 1 column 18"},
      {"unknown profile", "application/json", "{\"perf_profile\": \"Eco\"}", 422,
       "Failed to deserialize the JSON body into the target type: perf_profile: unknown variant `Eco`, expected one "
       "of `auto`, `accuracy`, `eco` at line 1 column 22"},
      {"trailing text accepted", "application/json", "{\"font_size\": 30} trailing", 200, "{\"font_size\":30}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string headers = "Host: 127.0.0.1:8776\r\n";  // no token: the body is refused before the guard
    if (!c.content_type.empty()) headers += "Content-Type: " + c.content_type + "\r\n";
    // Accepted bodies go on to the guard and need the token. A faulty body that slipped through
    // would therefore show up as 403.
    if (c.status == 200) headers += "X-Corvana-Token: " + kToken + "\r\n";
    auto reply = http_request(server.port(), "POST", "/api/preferences", headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.text);
    if (c.status != 200) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(JsonBody, ChunkedBodyOverTheLimitIs413) {
  testing::TestServer server(test_router());
  std::string req = "POST /api/preferences HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 1 MiB, so the limit is passed by the sum of the three and not by a single one.
  // No Content-Length announces the total, so the server has to count while it reads.
  std::string chunk(1 << 20, ' ');
  for (int i = 0; i < 3; ++i) {
    char size[16];
    // Chunk sizes are written in hexadecimal, here 100000, and the zero-size chunk after the loop
    // ends the body.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    req += size + chunk + "\r\n";
  }
  req += "0\r\n\r\n";
  auto reply = http_exchange(server.port(), req);
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(HttpServer, ARouteWithoutABodyDropsAnyBodyAndKeepsTheConnection) {
  testing::TestServer server(test_router());
  // Well above the 2 MiB that the JSON route refuses, yet this route answers 200 because it does
  // not keep the body.
  const std::string big(3'000'000, 'x');
  std::string first = "POST /drop HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nContent-Length: " + std::to_string(big.size()) +
                      "\r\n\r\n" + big;
  // Sent right behind the big body on the same connection. The server has to read past all 3000000
  // bytes to find where this request starts.
  std::string second = "GET /query?format=after HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nConnection: close\r\n\r\n";
  auto reply = http_exchange(server.port(), first + second);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "dropped 0");
}

TEST(JsonBody, ValidBodyStillNeedsTheToken) {
  testing::TestServer server(test_router());
  // An empty object is a complete record of defaults, so nothing but the missing token is left to
  // refuse.
  auto reply = http_request(server.port(), "POST", "/api/preferences",
                            "Host: 127.0.0.1:8776\r\nContent-Type: application/json\r\n", "{}");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "Invalid session token");
}

TEST(Router, UnknownPathIs404AndOtherMethodIs405) {
  testing::TestServer server(test_router());
  EXPECT_EQ(http_request(server.port(), "GET", "/nope", kGoodHeaders).status, 404);
  auto wrong = http_request(server.port(), "GET", "/api/preferences", kGoodHeaders);
  EXPECT_EQ(wrong.status, 405);
  // A known path with the wrong method names the methods it does take. A trailing slash makes a
  // different path, so that one is 404 and not 405.
  EXPECT_EQ(wrong.header("allow"), "POST");
  EXPECT_EQ(http_request(server.port(), "GET", "/api/preferences/", kGoodHeaders).status, 404);
}

TEST(Query, DecodesPairsAndRefusesARepeatedKey) {
  testing::TestServer server(test_router());
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/query", 200, ""},
      {"/query?token=a%20b+c&other=1", 200, "token=a b c;"},
      {"/query?format=srt&token=", 200, "format=srt;token=;"},
      {"/query?token=%zz", 200, "token=%zz;"},
      {"/query?token=1&token=2", 400, "Failed to deserialize query string: duplicate field `token`"},
      {"/query?x=1&x=2", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = http_request(server.port(), "GET", c.target, kGoodHeaders);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  testing::TestServer server(test_router());
  std::string one = "GET /query?format=a HTTP/1.1\r\nHost: 127.0.0.1:8776\r\n\r\n";
  // Close on the last request lets the connection end once both have been answered.
  std::string two = "GET /query?format=b HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nConnection: close\r\n\r\n";
  auto reply = http_exchange(server.port(), one + two);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "format=a;");
}

TEST(HttpServer, StopLetsARequestInProgressFinish) {
  auto started = std::make_shared<std::promise<void>>();
  auto started_future = started->get_future();
  testing::TestServer server(test_router(started));
  // The request blocks until its reply arrives, so it runs on a second thread while this one stops
  // the server.
  auto pending = std::async(std::launch::async, [&] { return http_request(server.port(), "GET", "/slow", kGoodHeaders); });
  // Without this wait the stop could come before the request reached its handler, and the test
  // would not cover a request in progress. The handler then still has its 300 ms timer to run.
  started_future.wait();
  server.stop();
  auto reply = pending.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "slow done");
}

}  // namespace
}  // namespace corvana::server
