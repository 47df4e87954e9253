/*
 * Drives HttpClient against a scripted loopback server and checks the bytes sent, the parsed reply
 * and the error reported when an exchange breaks. The server accepts on its own thread while run()
 * spins a private io_context on the test's thread, so the two sides meet through the socket and
 * two promises. The request is captured before the script runs, which lets request() deliver it
 * even when the script sends nothing or cuts the reply short. A RawServer has to exist before its
 * request is filled in, because the port is known once bind has run.
 */
#include "runtime/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/ports.h"

namespace corvana::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One-connection loopback server on plain sockets: it reads one whole request (head plus
// Content-Length body), hands the bytes to the test, then plays a script on the connection.
class RawServer {
 public:
  using Script = std::function<void(int fd)>;
  explicit RawServer(Script script) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays zero, so the kernel picks a free port and getsockname reads it back.
    // Listening starts before the thread does, so a client may connect before accept is reached.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      timeval limit{10, 0};  // a client that never closes fails the test instead of hanging it
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string got;
      char buf[4096];
      for (;;) {
        auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::size_t want = 0;
          auto cl = got.find("Content-Length: ");
          // "Content-Length: " is 16 characters and stoul stops at the CR. Requiring cl < head_end
          // keeps the same text inside a body from being taken for the header. Without the header
          // want stays 0 and the request ends at the blank line.
          if (cl != std::string::npos && cl < head_end) want = std::stoul(got.substr(cl + 16));
          if (got.size() >= head_end + 4 + want) break;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // On a close or the 10 s limit the partial request is still handed over, so request()
        // returns and the comparison fails instead of blocking.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      request_.set_value(got);
      script(fd);
      // Whether the client closed its side first: a zero-byte read.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A timeout or a reset gives -1 and so reports false.
      closed_by_client_.set_value(n == 0);
      ::close(fd);
    });
  }
  // shutdown wakes an accept still waiting for a client, which close alone would not do on Linux;
  // without it the join could block forever.
  ~RawServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // A promise gives out its future once, so call this and closed_by_client() at most once per
  // server.
  std::string request() { return request_.get_future().get(); }
  bool closed_by_client() { return closed_by_client_.get_future().get(); }

  // Sends the bytes and keeps the connection open until the client closes it.
  static Script reply(std::string bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. Empty bytes make a server that never answers.
    return [bytes](int fd) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
  }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Started in the constructor body, when the promises below already exist, and joined in the
  // destructor body before they are destroyed.
  std::thread thread_;
  std::promise<std::string> request_;
  std::promise<bool> closed_by_client_;
};

// Blocks until send() finishes. An exception from the coroutine is rethrown in the completion
// handler and leaves through io.run(), so out is set whenever the return is reached.
boost::system::result<HttpResponse, HttpError> run(const HttpClient& client, HttpRequest req) {
  asio::io_context io;
  std::optional<boost::system::result<HttpResponse, HttpError>> out;
  asio::co_spawn(io, client.send(std::move(req)), [&](std::exception_ptr e, boost::system::result<HttpResponse, HttpError> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

TEST(HttpClient, PostGoesOutWithHostLengthAndTheBodyByteForByte) {
  RawServer server(RawServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Extra: a\r\n\r\n{}"));
  HttpRequest req;
  req.method = "POST";
  req.port = server.port();
  req.target = "/v1/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  // The explicit length keeps the bytes after the embedded NUL, where a plain C string would end.
  req.body = std::string("{\"a\":\"\0ü\"}", 12);
  auto r = run(HttpClient{}, req);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // Whole-string equality also pins the header order and the Host, Content-Length and Connection
  // lines, which the request itself never sets.
  EXPECT_EQ(server.request(), "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                  "\r\nContent-Type: application/json\r\nContent-Length: 12\r\nConnection: close\r\n\r\n" +
                                  std::string("{\"a\":\"\0ü\"}", 12));
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "{}");
  // Lookup ignores case: "x-extra" finds the header sent as "X-Extra".
  EXPECT_EQ(r->header("x-extra"), "a");
  EXPECT_EQ(r->header("Content-length"), "2");
  EXPECT_FALSE(r->header("missing").has_value());
}

TEST(HttpClient, GetCarriesNoBodyAndReadsEveryBodyForm) {
  struct Case {
    const char* name;
    std::string reply;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 7\r\n\r\nloading", 503, "loading"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "abcde"},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", 200, "to the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = c.reply;
    // Closing the sending side is what ends the "until close" body, which has neither a length nor
    // chunks.
    RawServer server([reply](int fd) {
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
    });
    HttpRequest req;
    // Method and host are left at their defaults, which the expected text shows to be GET and
    // 127.0.0.1.
    req.port = server.port();
    req.target = "/health";
    auto r = run(HttpClient{}, req);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(server.request(),
              "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(HttpClient, FailuresSayWhereTheExchangeStopped) {
  auto free_port = platform::free_loopback_port();
  ASSERT_TRUE(free_port.has_value());
  HttpRequest refused;
  // Nobody listens on this port, so the connect itself fails, and that too counts as the send
  // stage.
  refused.port = *free_port;
  refused.target = "/health";
  auto r = run(HttpClient{}, refused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpStage::send);
  EXPECT_EQ(r.error().text,
            "error sending request for url (http://127.0.0.1:" + std::to_string(*free_port) + "/health): connection refused");

  struct Case {
    const char* name;
    RawServer::Script script;
    HttpStage stage;
    unsigned status;
    std::string cause;
  };
  HttpClientOptions fast;
  fast.timeout = 100ms;
  // The "body over the cap" reply carries 11 bytes, one more than this allows.
  fast.body_limit = 10;
  // Failures before a complete head have stage send and status 0; later ones have stage body and
  // keep the status from the head, such as 500 for the body cut short.
  Case cases[] = {
      {"no answer", RawServer::reply(""), HttpStage::send, 0,
       "error sending request for url (http://127.0.0.1:PORT/x): operation timed out"},
      {"closed before the head", [](int fd) { ::shutdown(fd, SHUT_WR); }, HttpStage::send, 0,
       "error sending request for url (http://127.0.0.1:PORT/x): connection closed before message completed"},
      {"head then a stalled body", RawServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"), HttpStage::body,
       200, "error reading response body: operation timed out"},
      {"body over the cap", RawServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789A"), HttpStage::body, 200,
       "error reading response body: body exceeds the size limit"},
      {"body cut short", [](int fd) {
         std::string s = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 9\r\n\r\nab";
         ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
         ::shutdown(fd, SHUT_WR);
       },
       HttpStage::body, 500, "error reading response body: connection closed before message completed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    HttpRequest req;
    req.port = server.port();
    req.target = "/x";
    auto got = run(HttpClient{fast}, req);
    ASSERT_FALSE(got.has_value());
    std::string want = c.cause;
    // The port differs for each server, so it is filled in here; the body errors name no URL and
    // stay as they are.
    if (auto p = want.find("PORT"); p != std::string::npos) want.replace(p, 4, std::to_string(server.port()));
    EXPECT_EQ(got.error().stage, c.stage);
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().text, want);
  }
}

TEST(HttpClient, ACancelledRequestClosesItsConnection) {
  using namespace asio::experimental::awaitable_operators;
  RawServer server(RawServer::reply(""));
  asio::io_context io;
  bool timer_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        HttpRequest req;
        req.port = server.port();
        asio::steady_timer t(io, 30ms);
        // The operator || cancels the loser and waits for it to finish; index 1 means the timer
        // won. The server never answers, so the request is still pending after 30 ms.
        auto won = co_await (HttpClient{}.send(req) || t.async_wait(asio::use_awaitable));
        timer_won = won.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  server.request();
  EXPECT_TRUE(server.closed_by_client());
}

TEST(HttpReason, StandardPhrasesAndTheUnknownMarker) {
  // 599 has no standard phrase and 1000 is not a three-digit code; both give the marker.
  const std::pair<unsigned, std::string_view> cases[] = {
      {200, "OK"}, {400, "Bad Request"}, {404, "Not Found"}, {500, "Internal Server Error"},
      {503, "Service Unavailable"}, {599, "<unknown status code>"}, {1000, "<unknown status code>"},
  };
  for (const auto& [code, phrase] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(http_reason(code), phrase);
  }
}

}  // namespace
}  // namespace corvana::rt
