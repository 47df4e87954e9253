/*
 * Runs the HTTP server on a local port and checks what a client sees on the wire: statuses, exact
 * texts, and when a connection is closed. The first half uses a router with realistic routes for
 * JSON bodies, queries and keep-alive. The second half uses the Limits fixture, whose handlers
 * wait on a shared Gate, so a test can hold a request in progress while it probes deadlines,
 * connection caps and stopping. Those tests wait for the server's connection counts or the gate's
 * counters before the next step, which makes the order of events certain without fixed sleeps.
 */
#include "http/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "config/preferences.h"
#include "http/guards.h"
#include "support/http_test_client.h"
#include "support/test_server.h"

namespace corvana::server {
namespace {
using namespace std::chrono_literals;
using testing::http_exchange;
using testing::http_request;
using testing::RawClient;

const std::string kToken(48, 'f');
// Complete header lines, each with its own line ending, so more lines can be appended. The host
// matches what the guard accepts, whatever port the test server really listens on.
const std::string kGoodHeaders = "Host: 127.0.0.1:8776\r\nX-Corvana-Token: " + kToken + "\r\n";

// A router with one JSON route that reads the preferences record and then guards, as the real route does.
std::shared_ptr<const Router> test_router(std::shared_ptr<std::promise<void>> slow_started = nullptr) {
  // Captures of a coroutine lambda live in the lambda object and not in the coroutine frame. The
  // router holding these handlers must therefore outlive any request still running in them.
  auto router = std::make_shared<Router>();
  // The body is read before the guard runs, so a bad body is reported even to a caller without a
  // token. With After::ignore, text after the JSON value is accepted: {"font_size": 30} trailing
  // still gives 30.
  router->add(http::verb::post, "/api/preferences", Body::json, [](Request req) -> boost::asio::awaitable<Response> {
    config::UserPreferences prefs;
    if (auto refusal = read_json_body(req, prefs, config::read_user_preferences_record, json::After::ignore)) {
      co_return std::move(*refusal);
    }
    if (auto refusal = api_guard(req, kToken)) co_return std::move(*refusal);
    // Echoing the font size shows that the body reached the record. An empty object leaves the
    // field at its default, which the cases below expect to be 26.
    co_return json_reply(http::status::ok, "{\"font_size\":" + std::to_string(prefs.font_size) + "}");
  });
  router->add(http::verb::get, "/query", Body::none, [](Request req) -> boost::asio::awaitable<Response> {
    QueryMap q;
    // The list names the keys the route wants. Other keys are dropped, even when repeated, while a
    // repeated key from the list is refused.
    if (auto refusal = parse_query(req.query, {"token", "format"}, q)) co_return std::move(*refusal);
    std::string out;
    for (const auto& [k, v] : q) out += k + "=" + v + ";";
    co_return text_reply(http::status::ok, out);
  });
  // Reports how many body bytes the handler was given, so a dropped body shows up as "dropped 0".
  router->add(http::verb::post, "/drop", Body::none, [](Request req) -> boost::asio::awaitable<Response> {
    co_return text_reply(http::status::ok, "dropped " + std::to_string(req.msg.body().size()));
  });
  router->add(http::verb::get, "/slow", Body::none, [slow_started](Request) -> boost::asio::awaitable<Response> {
    // A promise can be set once, and a second set_value throws. A test that passes one in must
    // request this route a single time.
    if (slow_started) slow_started->set_value();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return text_reply(http::status::ok, "slow done");
  });
  return router;
}

// One POST to the preferences route, with the status and the whole reply body expected for it.
struct RefusalCase {
  const char* name;
  std::string content_type;  // "" = no header
  std::string body;
  int status;
  std::string text;
};

// Status 400 stands for text that is not acceptable JSON, and 422 for JSON of the wrong shape. The
// successful rows sit in the same table to mark the border, for example that a charset parameter,
// a +json subtype and upper case are all accepted as JSON types.
TEST(JsonBody, RefusalsComeBeforeTheGuardWithTheirExactTexts) {
  testing::TestServer server(test_router());
  // One byte more than 2 MiB, since 2 * 1,048,576 is 2,097,152.
  const std::string big(2'097'153, ' ');
  // Columns count from 1 and point at the last byte read. In the duplicate field case the second
  // "theme" fills columns 19 to 25, so the error is at 25. In the twelve element case the last 1
  // stands at column 48, right where the record, already full after eleven values, finds trailing
  // characters.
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
    // A body that parses goes on to the guard, so the successful cases need the token to reach
    // 200.
    if (c.status == 200) headers += "X-Corvana-Token: " + kToken + "\r\n";
    auto reply = http_request(server.port(), "POST", "/api/preferences", headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.text);
    if (c.status != 200) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

// A chunked request announces no total length, so the limit has to be applied while the data
// arrives. Three chunks of 1 MiB make 3 MiB, which is over the 2 MiB that the previous test
// probes.
TEST(JsonBody, ChunkedBodyOverTheLimitIs413) {
  testing::TestServer server(test_router());
  std::string req = "POST /api/preferences HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n";
  std::string chunk(1 << 20, ' ');
  for (int i = 0; i < 3; ++i) {
    char size[16];
    // Chunk sizes are written in hexadecimal: 1,048,576 becomes 100000. With the line ending and
    // the terminating zero that takes 9 of the 16 bytes.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    req += size + chunk + "\r\n";
  }
  req += "0\r\n\r\n";
  auto reply = http_exchange(server.port(), req);
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
}

// The body is larger than the JSON limit, yet the route answers 200, so that limit does not apply
// to a route declared with Body::none. The second request follows directly behind the body and
// asks for the connection to be closed, which ends the exchange.
TEST(HttpServer, ARouteWithoutABodyDropsAnyBodyAndKeepsTheConnection) {
  testing::TestServer server(test_router());
  const std::string big(3'000'000, 'x');
  std::string first = "POST /drop HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nContent-Length: " + std::to_string(big.size()) +
                      "\r\n\r\n" + big;
  std::string second = "GET /query?format=after HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nConnection: close\r\n\r\n";
  auto reply = http_exchange(server.port(), first + second);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "dropped 0");
}

// The counterpart of the refusals above: once the body is accepted, the missing token decides the
// answer.
TEST(JsonBody, ValidBodyStillNeedsTheToken) {
  testing::TestServer server(test_router());
  auto reply = http_request(server.port(), "POST", "/api/preferences",
                            "Host: 127.0.0.1:8776\r\nContent-Type: application/json\r\n", "{}");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "Invalid session token");
}

// A known path with the wrong method gets 405 and an Allow header naming the method that would
// work. Paths are matched exactly, so a trailing slash makes the path unknown.
TEST(Router, UnknownPathIs404AndOtherMethodIs405) {
  testing::TestServer server(test_router());
  EXPECT_EQ(http_request(server.port(), "GET", "/nope", kGoodHeaders).status, 404);
  auto wrong = http_request(server.port(), "GET", "/api/preferences", kGoodHeaders);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("allow"), "POST");
  EXPECT_EQ(http_request(server.port(), "GET", "/api/preferences/", kGoodHeaders).status, 404);
}

// The route prints each pair it kept as key=value;. For token=a%20b+c&other=1 both %20 and +
// become spaces and other is dropped, giving "token=a b c;". An invalid escape such as %zz stays
// as it is, and an empty value still counts as present.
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

// Both requests are written at once, so the server must take the second from what it has already
// received. The second asks for a close, which ends the exchange.
TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  testing::TestServer server(test_router());
  std::string one = "GET /query?format=a HTTP/1.1\r\nHost: 127.0.0.1:8776\r\n\r\n";
  std::string two = "GET /query?format=b HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nConnection: close\r\n\r\n";
  auto reply = http_exchange(server.port(), one + two);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "format=a;");
}

// The promise is fulfilled inside the handler, so stop() is called while the request is in
// progress, with the handler's 300 ms timer still ahead of it. The request runs on its own thread
// because this one has to call stop() in the meantime.
TEST(HttpServer, StopLetsARequestInProgressFinish) {
  auto started = std::make_shared<std::promise<void>>();
  auto started_future = started->get_future();
  testing::TestServer server(test_router(started));
  auto pending = std::async(std::launch::async, [&] { return http_request(server.port(), "GET", "/slow", kGoodHeaders); });
  started_future.wait();
  server.stop();
  auto reply = pending.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "slow done");
}


// ---- Deadlines, the connection cap and the bounded stop ----

// Deadlines short enough for tests; each test lengthens the one it must not meet.
ServerLimits short_limits() {
  // Fields not set here, such as the connection caps and the drain limit, keep their defaults.
  ServerLimits l;
  l.idle_timeout = 200ms;
  l.header_timeout = 200ms;
  l.body_timeout = 200ms;
  l.write_timeout = 200ms;
  l.stop_grace = 200ms;
  return l;
}

// Generous bound for something that should happen after a short deadline: passing never waits for it.
constexpr auto kLongWait = 10s;

// Polls until the condition holds or the limit has passed. The condition is tested before the
// clock, so it runs at least once, and it may run many times, so it must have no side effects.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kLongWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Handlers a test holds, makes fail, or answers hugely; upgrade routes that end or fail.
struct Gate {
  // The fields are atomic because handlers change or read them on server threads while the test
  // does the same on its own. entered counts the calls that reached /hold or /ws-hold, and open
  // releases all of them together.
  std::atomic<int> entered{0};
  std::atomic<bool> open{false};
  std::atomic<int> big_replies{0};
};

std::shared_ptr<const Router> limits_router(std::shared_ptr<Gate> gate) {
  auto router = std::make_shared<Router>();
  router->add(http::verb::get, "/ok", Body::none, [](Request) -> boost::asio::awaitable<Response> {
    co_return text_reply(http::status::ok, "ok");
  });
  // The handler does not look at the body or its type. The 415 that a later test gets from this
  // route therefore comes from the server's own handling of Body::json.
  router->add(http::verb::post, "/json", Body::json, [](Request) -> boost::asio::awaitable<Response> {
    co_return text_reply(http::status::ok, "json");
  });
  router->add(http::verb::post, "/drop", Body::none, [](Request) -> boost::asio::awaitable<Response> {
    co_return text_reply(http::status::ok, "dropped");
  });
  router->add(http::verb::get, "/hold", Body::none, [gate](Request) -> boost::asio::awaitable<Response> {
    ++gate->entered;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    // Waits on a timer instead of sleeping, so the server thread is free for other connections
    // while the request is held.
    while (!gate->open) {
      t.expires_after(2ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return text_reply(http::status::ok, "held");
  });
  router->add(http::verb::get, "/throw", Body::none, [](Request) -> boost::asio::awaitable<Response> {
    // The co_return after the throw can't be reached but makes the lambda a coroutine. Without it
    // the exception would leave the call itself instead of surfacing when the result is awaited.
    throw std::runtime_error("handler fault");
    co_return text_reply(http::status::ok, "unreachable");
  });
  router->add(http::verb::get, "/throw-other", Body::none, [](Request) -> boost::asio::awaitable<Response> {
    // An int is not derived from std::exception, so a handler for that type alone would miss it.
    throw 42;
    co_return text_reply(http::status::ok, "unreachable");
  });
  router->add(http::verb::get, "/big", Body::none, [gate](Request) -> boost::asio::awaitable<Response> {
    // Counted before the reply is built, so a test knows the request has arrived even though it
    // reads nothing back.
    ++gate->big_replies;
    co_return text_reply(http::status::ok, std::string(64u << 20, 'x'));
  });
  // Upgrade handlers receive the stream by value and so own the connection. Returning at once
  // destroys the stream, which closes the socket without a reply.
  router->add_upgrade("/ws-end", [](Request, boost::beast::tcp_stream) -> boost::asio::awaitable<void> { co_return; });
  router->add_upgrade("/ws-throw", [](Request, boost::beast::tcp_stream) -> boost::asio::awaitable<void> {
    throw std::runtime_error("upgrade fault");
    co_return;
  });
  router->add_upgrade("/ws-hold", [gate](Request, boost::beast::tcp_stream stream) -> boost::asio::awaitable<void> {
    // Switches off the stream's timeout, so that no deadline set on it earlier can end the hold.
    // The connection then stays open until the gate opens and the stream is destroyed with the
    // coroutine.
    stream.expires_never();
    ++gate->entered;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (!gate->open) {
      t.expires_after(2ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  });
  return router;
}

const std::string kHost = "Host: 127.0.0.1:8776\r\n";

// Extra headers must be complete lines with their line endings, because the empty line that ends
// the header is added straight after them. The result has no body, so requests can be joined one
// behind the other.
std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\n" + kHost + std::string(extra) + "\r\n";
}

// The server closed the connection without sending a byte.
void expect_cut_without_reply(RawClient& client) {
  // The close is awaited first; checking the received bytes earlier could miss a reply still on
  // its way.
  EXPECT_TRUE(client.wait_closed(kLongWait));
  EXPECT_EQ(client.received(), "");
}

// Gives each test its own gate and server. A test adjusts the limits and calls serve() before
// anything else, since port() and counts() dereference the server that serve() creates.
class Limits : public ::testing::Test {
 protected:
  void serve(ServerLimits limits) {
    server_ = std::make_unique<testing::TestServer>(limits_router(gate_), 2, limits);
  }
  void TearDown() override {
    gate_->open = true;  // lets held handlers end before the server goes
    server_.reset();
  }
  uint16_t port() const { return server_->port(); }
  ConnectionCounts counts() const { return server_->connections(); }

  // Declared before the server, so it is destroyed after it.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<testing::TestServer> server_;
};

// The idle limit is checked in both places it applies: before a first request, and after a reply
// on a connection that is kept alive.
TEST_F(Limits, AConnectionThatSendsNoRequestIsClosed) {
  serve(short_limits());
  RawClient silent(port());
  ASSERT_TRUE(silent.connected());
  expect_cut_without_reply(silent);

  RawClient kept(port());
  ASSERT_TRUE(kept.send(get("/ok")));
  EXPECT_EQ(kept.read_reply().body, "ok");
  EXPECT_TRUE(kept.wait_closed(kLongWait)) << "a kept-alive connection outlived the idle limit";
  // Polled, because the client can see the close slightly before the server has taken the
  // connection out of its counts.
  EXPECT_TRUE(eventually([&] { return counts().open == 0; }));
}

TEST_F(Limits, AHeaderTrickledByteByByteIsCutAtItsDeadline) {
  auto limits = short_limits();
  // With the idle limit far away, only the header deadline can explain a cut within the test.
  limits.idle_timeout = 30s;
  serve(limits);
  // At this pace the header would take about three seconds; its deadline is 200 ms.
  const std::string header = get("/ok", "User-Agent: a-client-that-sends-one-byte-at-a-time/1.0\r\n");
  RawClient slow(port());
  size_t sent = 0;
  for (; sent < header.size(); ++sent) {
    // A send can still succeed locally after the peer has closed, so the close is looked for as
    // well. Without either sign the loop would push the whole header through.
    if (!slow.send(header.substr(sent, 1)) || slow.closed_now()) break;
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_LT(sent, header.size()) << "the whole header went in: the trickle was never cut";
  expect_cut_without_reply(slow);
}

// Each case promises more body than it sends: 5 or 3 of 100 bytes, or a chunk without the final
// zero-size chunk. An empty reply also shows that the handler did not run, since both routes would
// have answered.
TEST_F(Limits, AStalledBodyIsCutAndItsHandlerNeverRuns) {
  auto limits = short_limits();
  limits.idle_timeout = 30s;
  serve(limits);
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"JSON route", "POST /json HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":"},
      {"route without a body", "POST /drop HTTP/1.1\r\n" + kHost + "Content-Length: 100\r\n\r\nabc"},
      {"chunked body", "POST /drop HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient stalled(port());
    ASSERT_TRUE(stalled.send(c.head));
    expect_cut_without_reply(stalled);
  }
  EXPECT_TRUE(eventually([&] { return counts().open == 0; }));
}

TEST_F(Limits, ABodyWhereNoneIsWantedIsReadOnlyUpToTheDrainLimit) {
  auto limits = short_limits();
  limits.idle_timeout = 30s;
  limits.body_timeout = 30s;  // only the cap may end these
  limits.drain_limit = 64 * 1024;
  serve(limits);
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";

  RawClient announced(port());
  // No body byte is sent, so the 413 must follow from the announced length alone.
  ASSERT_TRUE(announced.send("POST /drop HTTP/1.1\r\n" + kHost + "Content-Length: 1000000000\r\n\r\n"));
  auto reply = announced.read_reply();
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, too_large);

  // A chunked body that never ends, sent as fast as the server takes it.
  RawClient endless(port());
  ASSERT_TRUE(endless.send("POST /drop HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n"));
  std::atomic<size_t> sent{0};
  // Sending needs its own thread, because the reply has to be read while the body is still
  // flowing. It ends when a send fails or 256 MiB have gone out; each chunk adds 16,392 bytes,
  // which is 16,384 of data and 8 of framing.
  std::thread feeder([&] {
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    while (sent < (256u << 20) && endless.send(chunk)) sent += chunk.size();
  });
  reply = endless.read_reply();
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, too_large);
  // The close must come before the join: it makes the feeder's next sends fail, which lets the
  // thread finish.
  EXPECT_TRUE(endless.wait_closed(kLongWait));
  feeder.join();
  EXPECT_LT(sent.load(), 256u << 20) << "the server read on without end";

  RawClient within(port());
  // Exactly 64 KiB is still within the limit. The request placed behind the body is answered only
  // if all 65,536 bytes were consumed and the connection was kept.
  ASSERT_TRUE(within.send("POST /drop HTTP/1.1\r\n" + kHost + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'x') +
                          get("/ok", "Connection: close\r\n")));
  EXPECT_EQ(within.read_reply().body, "dropped");
  EXPECT_EQ(within.read_reply().body, "ok");
}

TEST_F(Limits, AReplyTheClientDoesNotTakeIsCut) {
  auto limits = short_limits();
  limits.idle_timeout = 30s;
  serve(limits);
  RawClient deaf(port());
  ASSERT_TRUE(deaf.send(get("/big")));
  // The client reads nothing; 64 MiB cannot all fit the socket buffers, so the write stalls.
  ASSERT_TRUE(eventually([&] { return gate_->big_replies == 1; }));
  // The counter above has to reach 1 first, or this could hold simply because the connection had
  // not been accepted yet. With the idle limit at 30 s, the write deadline is what frees the
  // place.
  EXPECT_TRUE(eventually([&] { return counts().open == 0; })) << "a stalled write held its connection";
  deaf.reset();
}

TEST_F(Limits, AtTheCapANewConnectionTakesThePlaceOfTheLongestWaiting) {
  auto limits = short_limits();
  limits.idle_timeout = 30s;
  limits.max_connections = 2;
  serve(limits);
  RawClient oldest(port());
  // Waiting for each count before opening the next connection fixes which one is the oldest.
  ASSERT_TRUE(eventually([&] { return counts().waiting == 1; }));
  RawClient newer(port());
  ASSERT_TRUE(eventually([&] { return counts().waiting == 2; }));

  RawClient third(port());
  ASSERT_TRUE(third.send(get("/ok")));
  EXPECT_EQ(third.read_reply().body, "ok");
  EXPECT_TRUE(oldest.wait_closed(kLongWait));
  // The surviving connection must still work, which shows that making room cost one connection and
  // that it was the right one.
  ASSERT_TRUE(newer.send(get("/ok")));
  EXPECT_EQ(newer.read_reply().body, "ok") << "the newer waiting connection was closed instead of the oldest";
  EXPECT_LE(counts().open, 2u);
}

TEST_F(Limits, AtTheCapWithNoConnectionWaitingANewOneIsClosed) {
  auto limits = short_limits();
  limits.idle_timeout = 30s;
  limits.write_timeout = 30s;
  limits.max_connections = 2;
  serve(limits);
  RawClient a(port()), b(port());
  ASSERT_TRUE(a.send(get("/hold")));
  ASSERT_TRUE(b.send(get("/hold")));
  // Both requests are now inside their handlers, so neither connection counts as waiting and
  // neither may be given up for a newcomer.
  ASSERT_TRUE(eventually([&] { return gate_->entered == 2; }));

  RawClient refused(port());
  expect_cut_without_reply(refused);
  // Opened only after the refusal was seen. The two replies show that the held requests were left
  // undisturbed.
  gate_->open = true;
  EXPECT_EQ(a.read_reply().body, "held");
  EXPECT_EQ(b.read_reply().body, "held");
}

TEST_F(Limits, AtTheCapAHeaderStillComingInIsReplacedLikeAWaitingConnectionOldestFirst) {
  auto limits = short_limits();
  limits.idle_timeout = 30s;
  // Keeps the header deadline out of the way, so the cut below can come only from the cap.
  limits.header_timeout = 30s;
  limits.max_connections = 2;
  serve(limits);
  // Both have sent the start of a header and nothing more: neither gave a route a request yet.
  RawClient oldest(port()), newer(port());
  ASSERT_TRUE(oldest.send("GET /ok HTTP/1.1\r\n"));
  // Makes sure the first header is being read before the second one starts, so their ages can't be
  // swapped.
  ASSERT_TRUE(eventually([&] { return counts().reading_header == 1; }));
  ASSERT_TRUE(newer.send("GET /ok HTTP/1.1\r\n"));
  ASSERT_TRUE(eventually([&] { return counts().reading_header == 2; }));

  RawClient third(port());
  ASSERT_TRUE(third.send(get("/ok")));
  EXPECT_EQ(third.read_reply().body, "ok");
  expect_cut_without_reply(oldest);
  // Completes the header begun above with the Host line and the empty line. A reply shows that the
  // partial header was kept all along.
  ASSERT_TRUE(newer.send(kHost + "\r\n"));
  EXPECT_EQ(newer.read_reply().body, "ok") << "the newer header was cut instead of the oldest";
}

// The connection from the other address is opened first and is the oldest of all, so picking the
// oldest without regard to the peer would close it. The crowded peer instead loses first, which is
// waiting, then second, whose header is incomplete, and then has nothing left to give up.
TEST_F(Limits, APeerAtItsLimitGivesUpItsOwnLongestWaitingAndNoOneElses) {
  auto limits = short_limits();
  limits.idle_timeout = 30s;
  limits.header_timeout = 30s;
  limits.write_timeout = 30s;
  limits.max_connections_per_peer = 2;
  serve(limits);
  // 127.0.0.2 and 127.0.0.3 are two more peers on the loopback interface.
  RawClient other("127.0.0.1", port(), "127.0.0.3");
  ASSERT_TRUE(eventually([&] { return counts().waiting == 1; }));
  RawClient first("127.0.0.1", port(), "127.0.0.2");
  ASSERT_TRUE(eventually([&] { return counts().waiting == 2; }));
  RawClient second("127.0.0.1", port(), "127.0.0.2");
  ASSERT_TRUE(second.send("GET /ok HTTP/1.1\r\n"));
  ASSERT_TRUE(eventually([&] { return counts().reading_header == 1; }));

  RawClient third("127.0.0.1", port(), "127.0.0.2");
  ASSERT_TRUE(third.send(get("/hold")));
  expect_cut_without_reply(first);
  EXPECT_TRUE(eventually([&] { return gate_->entered == 1; }));
  RawClient fourth("127.0.0.1", port(), "127.0.0.2");
  ASSERT_TRUE(fourth.send(get("/hold")));
  expect_cut_without_reply(second);
  // Both held requests must be in progress before the fifth connection arrives, or one of them
  // could still be replaced.
  EXPECT_TRUE(eventually([&] { return gate_->entered == 2; }));

  // Both places of the peer are taken by requests in progress: a fifth has none and is closed.
  RawClient fifth("127.0.0.1", port(), "127.0.0.2");
  expect_cut_without_reply(fifth);
  EXPECT_FALSE(other.closed_now()) << "another peer's connection made room for this one";
  ASSERT_TRUE(other.send(get("/ok")));
  EXPECT_EQ(other.read_reply().body, "ok");
  gate_->open = true;
  EXPECT_EQ(third.read_reply().body, "held");
  EXPECT_EQ(fourth.read_reply().body, "held");
}

// With a cap of one, a place that was not given back would show in the counts. The 404, 405 and
// 415 cases do not ask for a close, and the idle limit of 30 s is longer than the 10 s wait, so
// the server is expected to close by itself after those replies. The bad upgrade is a plain GET to
// an upgrade route.
TEST_F(Limits, EveryWayAConnectionEndsGivesItsPlaceBack) {
  auto limits = short_limits();
  limits.idle_timeout = 30s;
  limits.max_connections = 1;
  serve(limits);
  const struct {
    const char* name;
    std::string request;  // "" sends nothing
    int status;           // the reply expected, 0 for none
  } cases[] = {
      {"reply then close", get("/ok", "Connection: close\r\n"), 200},
      {"malformed header", "GET /ok HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"unknown path", get("/nope"), 404},
      {"other method", "DELETE /ok HTTP/1.1\r\n" + kHost + "\r\n", 405},
      {"not JSON", "POST /json HTTP/1.1\r\n" + kHost + "Content-Length: 2\r\n\r\n{}", 415},
      {"handler throws", get("/throw", "Connection: close\r\n"), 500},
      {"handler throws a non-standard exception", get("/throw-other", "Connection: close\r\n"), 500},
      {"header deadline", "GET /ok HTTP/1.1\r\n", 0},
      {"upgrade route ends", testing::websocket_upgrade_request("/ws-end", kHost), 0},
      {"upgrade route throws", testing::websocket_upgrade_request("/ws-throw", kHost), 0},
      {"bad upgrade", get("/ws-end"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With room for one connection, the next case is served only once this one has left the table.
    RawClient client(port());
    ASSERT_TRUE(client.send(c.request));
    // Cases with status 0 skip the read and check just that the connection ends and is no longer
    // counted.
    if (c.status) {
      EXPECT_EQ(client.read_reply().status, c.status);
    }
    EXPECT_TRUE(client.wait_closed(kLongWait));
    EXPECT_TRUE(eventually([&] { return counts().open == 0; }));
  }
  RawClient gone(port());
  ASSERT_TRUE(gone.send("POST /drop HTTP/1.1\r\n" + kHost + "Content-Length: 100\r\n\r\nabc"));
  // One open connection that is not waiting means the server has begun on the request, so the
  // reset comes after it was taken up and not before.
  ASSERT_TRUE(eventually([&] { return counts().open == 1 && counts().waiting == 0; }));
  gone.reset();
  EXPECT_TRUE(eventually([&] { return counts().open == 0; })) << "a client reset mid-body kept its place";
}

TEST_F(Limits, StopClosesWaitingConnectionsAndIsNotHeldByAStalledBody) {
  auto limits = short_limits();
  limits.idle_timeout = 30s;
  // The body deadline lies beyond the 10 s allowed for stopping, so the stalled request has to be
  // ended by the grace period.
  limits.body_timeout = 30s;
  limits.stop_grace = 200ms;
  serve(limits);
  RawClient idle(port());
  RawClient stalled(port());
  ASSERT_TRUE(stalled.send("POST /drop HTTP/1.1\r\n" + kHost + "Content-Length: 100\r\n\r\nabc"));
  // Confirms the mix wanted at the moment of the stop: one connection idle and one in the middle
  // of a request.
  ASSERT_TRUE(eventually([&] { return counts().open == 2 && counts().waiting == 1; }));

  EXPECT_TRUE(server_->stop_and_wait(kLongWait)) << "serving did not return after stop()";
  EXPECT_TRUE(idle.wait_closed(kLongWait));
  expect_cut_without_reply(stalled);
  RawClient late(port());
  // Connecting may fail or may still succeed at the socket level; what must not happen is a 200.
  // The chain stops at the first step that fails, so nothing is read from a connection that was
  // never made.
  EXPECT_FALSE(late.connected() && late.send(get("/ok")) && late.read_reply(1s).status == 200);
}

// The gate stays shut until TearDown, so the handler can't finish by itself. Serving must return
// once the 200 ms are over, and the client gets no reply.
TEST_F(Limits, StopWaitsForAHandlerOnlyUntilTheGraceRunsOut) {
  auto limits = short_limits();
  limits.write_timeout = 30s;
  limits.stop_grace = 200ms;
  serve(limits);
  RawClient held(port());
  ASSERT_TRUE(held.send(get("/hold")));
  ASSERT_TRUE(eventually([&] { return gate_->entered == 1; }));
  EXPECT_TRUE(server_->stop_and_wait(kLongWait));
  expect_cut_without_reply(held);
}

TEST_F(Limits, StopDoesNotWaitForWebSocketConnections) {
  auto limits = short_limits();
  // Longer than the 10 s allowed below, so a stop that waited for the upgraded connection would
  // fail the test.
  limits.stop_grace = 30s;
  serve(limits);
  RawClient ws(port());
  ASSERT_TRUE(ws.send(testing::websocket_upgrade_request("/ws-hold", kHost)));
  ASSERT_TRUE(eventually([&] { return gate_->entered == 1; }));
  EXPECT_EQ(counts().upgraded, 1u);
  EXPECT_TRUE(server_->stop_and_wait(kLongWait));
  // The upgrade handler is still running after serving has returned. Opening the gate ends it, and
  // the connection is then closed and leaves the counts as usual.
  EXPECT_FALSE(ws.closed_now()) << "the stop closed a WebSocket connection";
  gate_->open = true;
  EXPECT_TRUE(ws.wait_closed(kLongWait));
  EXPECT_TRUE(eventually([&] { return counts().open == 0; }));
}

}  // namespace
}  // namespace corvana::server
