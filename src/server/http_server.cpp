/*
 * Accepts TCP connections and serves HTTP requests on them through a router until told to stop.
 * One coroutine accepts; each connection gets its own coroutine on its own strand, which reads a
 * header, finds the route, settles the body, and then runs the handler or hands the stream to an
 * upgrade. Shutdown rests on the stopping flag and the tracked set, both under one mutex: stop()
 * sets the flag and closes idle connections, and run() returns once the set is empty.
 */
#include "server/http_server.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "runtime/console.h"

namespace corvana::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using tuple_awaitable_t = asio::as_tuple_t<asio::use_awaitable_t<>>;
// With this token an await yields its error code as a value instead of throwing, so each caller
// has to look at it.
constexpr tuple_awaitable_t kTuple{};

namespace {

// Compares whole list items, not substrings: for "keep-alive, Upgrade" and the token "upgrade",
// the first item differs in length and is skipped, and the second matches once its space is
// trimmed. An empty value matches nothing.
bool header_has_token(std::string_view value, std::string_view token) {
  // Comma-separated list, tokens compared without regard to case.
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.size() != token.size()) continue;
    bool same = true;
    for (size_t i = 0; i < part.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(part[i])) == std::tolower(static_cast<unsigned char>(token[i]));
    }
    if (same) return true;
  }
  return false;
}

// The refusal of a request that asks for a WebSocket route without a usable upgrade.
std::optional<Response> check_upgrade(const Request& req) {
  auto connection = req.header("connection");
  if (!connection || !header_has_token(*connection, "upgrade")) {
    return text_reply(http::status::bad_request, "Connection header did not include 'upgrade'");
  }
  auto upgrade = req.header("upgrade");
  if (!upgrade || !header_has_token(*upgrade, "websocket")) {
    return text_reply(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
  }
  auto version = req.header("sec-websocket-version");
  if (!version || *version != "13") {
    return text_reply(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  }
  // Only the presence of the key is tested here, not its form.
  if (!req.header("sec-websocket-key")) {
    return text_reply(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  return std::nullopt;
}

}  // namespace

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool idle = true;  // waiting for the next request header; touched only on the connection's strand
};

// Held by shared pointer, so the coroutines and posted closures that copy it can outlive the
// HttpServer object.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  // The strand is declared before the acceptor and so is built first, while the argument still has
  // its executor; swapping the two members would read it after the move.
  Impl(tcp::acceptor a, std::shared_ptr<const Router> r)
      : strand(asio::make_strand(a.get_executor())), acceptor(std::move(a)), router(std::move(r)) {}

  asio::strand<asio::any_io_executor> strand;  // serialises the acceptor
  tcp::acceptor acceptor;
  std::shared_ptr<const Router> router;

  std::mutex mu;  // guards the two members below
  bool stopping = false;
  std::set<std::shared_ptr<Connection>> tracked;  // connections serving HTTP (not upgraded)

  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void untrack(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu);
    tracked.erase(c);
  }

  void stop() {
    std::set<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      // Setting the flag and copying the set in one hold leaves no gap: a new connection is either
      // in this copy or sees the flag in accept_loop and is dropped.
      conns = tracked;
    }
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
    });
    for (const auto& c : conns) {
      // The close is posted to the connection's strand because idle may be read only there. A busy
      // connection is left alone and ends after its reply, when its loop sees the flag.
      asio::post(c->stream.get_executor(), [c] {
        if (c->idle) {
          boost::system::error_code ignored;
          c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
          c->stream.socket().close(ignored);
        }
      });
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Each socket gets a strand of its own, so one connection's steps never overlap while
      // different connections can run in parallel.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
      if (ec) {
        if (is_stopping() || !acceptor.is_open()) co_return;
        // Running out of descriptors and similar failures pass; try again shortly.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<Connection>(std::move(socket));
      {
        std::lock_guard lock(mu);
        // The socket closes as conn goes out of scope, and the loop ends when the acceptor's
        // posted close makes an accept fail.
        if (stopping) continue;
        tracked.insert(conn);
      }
      auto ex = conn->stream.get_executor();
      asio::co_spawn(ex, serve_connection(shared_from_this(), conn), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          console::err(std::string("[server] connection: ") + ex.what());
        }
      });
    }
  }

  // A failed write only clears keep_open; the caller's loop then ends and does the closing.
  static asio::awaitable<void> write_and_maybe_close(Connection& c, Response& res, bool& keep_open) {
    auto [ec, n] = co_await http::async_write(c.stream, res, kTuple);
    (void)n;
    if (ec) keep_open = false;
  }

  // Sends a refusal for a request whose body was not read, then drains a little so the peer sees it.
  static asio::awaitable<void> refuse_unread(Connection& c, Response res) {
    res.keep_alive(false);
    auto [ec, n] = co_await http::async_write(c.stream, res, kTuple);
    (void)n;
    if (ec) co_return;
    boost::system::error_code ignored;
    // Closing a socket with unread input can reset the connection and lose the reply before the
    // peer reads it. So only the sending side is shut, and input is discarded until the peer
    // closes, 8 MiB have passed or the single two-second deadline expires.
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16384> scratch;
    size_t drained = 0;
    c.stream.expires_after(std::chrono::seconds(2));
    while (drained < (8u << 20)) {
      auto [rec, got] = co_await c.stream.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      drained += got;
    }
    c.stream.expires_never();
  }

  static asio::awaitable<void> serve_connection(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn) {
    // Lives across requests, since a read may already have taken in bytes of the next one.
    beast::flat_buffer buffer;
    bool keep_open = true;
    while (keep_open && !self->is_stopping()) {
      conn->idle = true;
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      // No limit applies yet, because the route is not known. The parser's default limit could
      // otherwise reject a large Content-Length while the header is being read.
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, parser, kTuple);
      (void)n;
      conn->idle = false;
      if (ec) {
        // These errors mean that the peer has gone or stop() closed the socket, so nobody is left
        // to answer. Others, such as a malformed header, get a 400.
        if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
            ec != asio::error::connection_reset && ec != asio::error::bad_descriptor && ec != asio::error::eof) {
          Response bad = text_reply(http::status::bad_request, "Bad Request");
          co_await refuse_unread(*conn, std::move(bad));
        }
        break;
      }

      Request req;
      // Refers into the parser, so it must not be used once the parser is released or moved below.
      const auto& head = parser.get();
      split_target(std::string_view(head.target().data(), head.target().size()), req.path, req.query);
      bool path_known = false;
      const Route* route = self->router->find(head.method(), req.path, path_known);
      if (!route) {
        Response res{path_known ? http::status::method_not_allowed : http::status::not_found, 11};
        if (path_known) res.set(http::field::allow, self->router->allowed_methods(req.path));
        res.prepare_payload();
        co_await refuse_unread(*conn, std::move(res));
        break;
      }

      if (route->body == Body::json) {
        auto ct = head.find(http::field::content_type);
        if (ct == head.end() || !is_json_content_type(std::string_view(ct->value().data(), ct->value().size()))) {
          co_await refuse_unread(*conn, unsupported_media_type());
          break;
        }
      }
      // A JSON route takes its body whole, up to the limit; any other route's body is read and dropped.
      const bool json_body = route->body == Body::json;
      // Refuses a declared length before any body is read. A chunked body declares none and is
      // caught by the parser's limit during the read.
      if (json_body && parser.content_length() && *parser.content_length() > kJsonBodyLimit) {
        co_await refuse_unread(*conn, body_too_large());
        break;
      }
      if (!parser.is_done()) {
        auto expect = head.find(http::field::expect);
        // Such a client may hold its body back until this interim reply, so it must go out before
        // the body read. The refusals above come earlier and spare it the upload.
        if (expect != head.end() && header_has_token(std::string_view(expect->value().data(), expect->value().size()), "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          auto [wec, wn] = co_await http::async_write(conn->stream, cont, kTuple);
          (void)wn;
          if (wec) break;
        }
      }
      boost::system::error_code bec;
      if (json_body) {
        parser.body_limit(kJsonBodyLimit);
        if (!parser.is_done()) std::tie(bec, std::ignore) = co_await http::async_read(conn->stream, buffer, parser, kTuple);
        if (!bec) req.msg = parser.release();
      } else {
        http::request_parser<http::buffer_body> sink{std::move(parser)};
        std::array<char, 16384> scratch;
        while (!bec && !sink.is_done()) {
          // The buffer is offered afresh on each pass, as the parser uses it up. A 40,000-byte
          // body takes fills of 16,384, 16,384 and 7,232 bytes, so memory use does not grow with
          // the body.
          sink.get().body().data = scratch.data();
          sink.get().body().size = scratch.size();
          std::tie(bec, std::ignore) = co_await http::async_read(conn->stream, buffer, sink, kTuple);
          // A full scratch buffer is reported as an error but only means that another pass is due.
          if (bec == http::error::need_buffer) bec = {};
        }
        // Only the header fields are kept; the handler sees an empty body.
        if (!bec) req.msg = http::request<http::string_body>(std::move(sink.get().base()));
      }
      if (bec == http::error::body_limit) {
        co_await refuse_unread(*conn, body_too_large());
        break;
      }
      if (bec) {
        if (bec != asio::error::operation_aborted && bec != http::error::end_of_stream && bec != asio::error::eof) {
          co_await refuse_unread(*conn, body_unreadable(bec.message()));
        }
        break;
      }
      // Taken now, because the request is moved away before the reply is prepared.
      bool client_keep_alive = req.msg.keep_alive();

      if (route->upgrade) {
        if (auto refusal = check_upgrade(req)) {
          co_await refuse_unread(*conn, std::move(*refusal));
          break;
        }
        // The WebSocket route owns the connection from here; shutdown does not wait for it.
        self->untrack(conn);
        co_await route->upgrade(std::move(req), std::move(conn->stream));
        // Returns rather than breaks, since the stream has been moved out and the closing steps
        // below must not touch it.
        co_return;
      }

      Response res;
      try {
        res = co_await route->handler(std::move(req));
      } catch (const std::exception& e) {
        console::err(std::string("[server] handler failed: ") + e.what());
        res = text_reply(http::status::internal_server_error, "Internal Server Error");
      }
      // Asked again after the handler, so a stop during a long request makes this reply the
      // connection's last and marks it so.
      keep_open = client_keep_alive && !self->is_stopping();
      res.keep_alive(keep_open);
      co_await write_and_maybe_close(*conn, res, keep_open);
    }
    boost::system::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->stream.socket().close(ignored);
    // Comes after the close, so run() cannot see the set empty while this socket is still open.
    self->untrack(conn);
  }
};

HttpServer::HttpServer(tcp::acceptor acceptor, std::shared_ptr<const Router> router)
    : impl_(std::make_shared<Impl>(std::move(acceptor), std::move(router))) {}

// Does not wait for connections to finish; that is the part of run().
HttpServer::~HttpServer() { impl_->stop(); }

void HttpServer::stop() { impl_->stop(); }

asio::awaitable<Status> HttpServer::run() {
  // A copy of its own keeps the state alive if the server object is destroyed while this coroutine
  // is suspended.
  auto impl = impl_;
  // Runs on the acceptor's strand, where stop() also posts the close, so the two never touch the
  // acceptor at once.
  co_await asio::co_spawn(impl->strand, impl->accept_loop(), asio::use_awaitable);
  // Let the requests in progress finish; idle connections were closed by stop().
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The lock is dropped before the wait, because a coroutine may resume on another thread and
      // connections need the mutex to untrack themselves.
      std::lock_guard lock(impl->mu);
      if (impl->tracked.empty()) break;
    }
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(kTuple);
  }
  co_return Status{};
}

}  // namespace corvana::server
