#include "http/http_server.h"

#include <algorithm>
#include <array>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "runtime/console.h"

namespace corvana::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// How long the rest of a refused request is read before the close; the body deadline bounds it too.
constexpr std::chrono::milliseconds kRefusalDrainTime{2000};
// Bytes taken by the read that waits for a request to begin; the header reader goes on from them.
constexpr size_t kFirstRead = 4096;
// How often a stopping server looks whether the requests in progress have finished.
constexpr std::chrono::milliseconds kStopPoll{10};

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
  if (!req.header("sec-websocket-key")) {
    return text_reply(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  return std::nullopt;
}

// A read that ended because the client went away, stopped or ran out of time: nobody is left to
// take a refusal. Any other read failure is the request's own fault and is answered with a 400.
bool client_gone(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor || ec == beast::error::timeout;
}

void log_connection_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    console::err(std::string("[server] connection: ") + ex.what());
  } catch (...) {
    console::err("[server] connection: unknown failure");
  }
}

}  // namespace

// Where a connection is between its requests. Waiting and header are the replaceable phases: a new
// connection may take the place of one in either at the cap, since nothing of a request has been
// handed to a route yet.
enum class Phase { busy, waiting, header };

// One accepted connection. `stream` is used only on the connection's strand (`executor`); the members
// after it only under HttpServer::Impl::mu.
struct Connection {
  Connection(tcp::socket s, asio::ip::address from)
      : executor(s.get_executor()), peer(std::move(from)), stream(std::move(s)) {}
  const asio::any_io_executor executor;
  const asio::ip::address peer;  // the client's address; unspecified when it could not be read
  beast::tcp_stream stream;
  Phase phase = Phase::busy;
  Clock::time_point replaceable_since;  // when it began to wait for its current request
  bool evicted = false;                 // chosen to make room for a newer connection, close pending
  bool upgraded = false;                // the stream now belongs to a WebSocket route

  bool replaceable() const { return phase != Phase::busy && !upgraded && !evicted; }
};

// Which connections a close posted to a connection's strand may still close when it runs.
enum class CloseIf { waiting, replaceable, not_upgraded };

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  using Table = std::list<std::shared_ptr<Connection>>;

  // A connection's place in the table. The destructor gives the place back, so a connection leaves
  // the table however its task ends: returning, throwing, or being dropped with the runtime.
  class Slot {
   public:
    Slot(std::shared_ptr<Impl> impl, Table::iterator at) : impl_(std::move(impl)), at_(at) {}
    Slot(Slot&& other) noexcept : impl_(std::move(other.impl_)), at_(other.at_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (impl_) impl_->leave(at_);
    }

   private:
    std::shared_ptr<Impl> impl_;
    Table::iterator at_;
  };

  Impl(tcp::acceptor a, std::shared_ptr<const Router> r, ServerLimits l)
      : strand(asio::make_strand(a.get_executor())), acceptor(std::move(a)), router(std::move(r)), limits(l) {}

  asio::strand<asio::any_io_executor> strand;  // serialises the acceptor and the stop sequence
  tcp::acceptor acceptor;
  const std::shared_ptr<const Router> router;
  const ServerLimits limits;

  mutable std::mutex mu;  // guards the members below and the table fields of every Connection
  bool stopping = false;
  Clock::time_point stop_at;
  Table table;
  size_t upgraded = 0;  // connections of the table that a WebSocket route owns

  bool is_stopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }

  ConnectionCounts connections() const {
    std::lock_guard lock(mu);
    ConnectionCounts counts{table.size(), 0, 0, upgraded};
    for (const auto& c : table) {
      counts.waiting += c->phase == Phase::waiting;
      counts.reading_header += c->phase == Phase::header;
    }
    return counts;
  }

  void leave(Table::iterator at) {
    std::lock_guard lock(mu);
    if ((*at)->upgraded) --upgraded;
    table.erase(at);
  }

  // The one of `from` peer (every one when `from` is null) that has been replaceable longest, or null.
  // mu held.
  std::shared_ptr<Connection> longest_replaceable(const asio::ip::address* from) const {
    std::shared_ptr<Connection> found;
    for (const auto& c : table) {
      if (from && c->peer != *from) continue;
      if (c->replaceable() && (!found || c->replaceable_since < found->replaceable_since)) found = c;
    }
    return found;
  }

  // A place in the table for a new connection. Connections already chosen to close do not count. At
  // the peer's limit the peer's longest replaceable connection is closed to make room, else at the cap
  // the longest replaceable of all; with none to close there is no place and the new one is closed.
  std::optional<Slot> admit(const std::shared_ptr<Connection>& conn) {
    std::shared_ptr<Connection> victim;
    std::optional<Slot> slot;
    {
      std::lock_guard lock(mu);
      if (stopping) return std::nullopt;
      size_t open = 0;
      size_t from_peer = 0;
      for (const auto& c : table) {
        if (c->evicted) continue;
        ++open;
        from_peer += c->peer == conn->peer;
      }
      if (limits.max_connections_per_peer != 0 && from_peer >= limits.max_connections_per_peer) {
        victim = longest_replaceable(&conn->peer);
        if (!victim) return std::nullopt;
      } else if (open >= limits.max_connections) {
        victim = longest_replaceable(nullptr);
        if (!victim) return std::nullopt;
      }
      if (victim) victim->evicted = true;
      slot.emplace(shared_from_this(), table.insert(table.end(), conn));
    }
    if (victim) close_on_strand(victim, CloseIf::replaceable);
    return slot;
  }

  // False once the server is stopping: the connection then takes no further request.
  bool begin_waiting(Connection& c) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    c.phase = Phase::waiting;
    c.evicted = false;
    c.replaceable_since = Clock::now();
    return true;
  }

  // The first bytes of a request are in: its header is read next, still replaceable. A request that
  // came in behind the previous one begins its wait here.
  void begin_header(Connection& c, bool waited) {
    std::lock_guard lock(mu);
    if (!waited) {
      c.evicted = false;
      c.replaceable_since = Clock::now();
    }
    c.phase = Phase::header;
  }

  // The header is in: a close chosen for this connection before it finds it busy and is skipped, so it
  // counts as open again.
  void end_header(Connection& c) {
    std::lock_guard lock(mu);
    c.phase = Phase::busy;
    c.evicted = false;
  }

  void mark_upgraded(Connection& c) {
    std::lock_guard lock(mu);
    c.upgraded = true;
    ++upgraded;
  }

  // Closes a connection's socket on its own strand, so its task sees the close at its next wait, if by
  // then it still is in the state `only` asks for. A WebSocket connection is never touched.
  void close_on_strand(std::shared_ptr<Connection> conn, CloseIf only) {
    asio::post(conn->executor, [self = shared_from_this(), conn, only] {
      {
        std::lock_guard lock(self->mu);
        if (conn->upgraded) return;
        if (only == CloseIf::waiting && conn->phase != Phase::waiting) return;
        if (only == CloseIf::replaceable && conn->phase == Phase::busy) return;
      }
      boost::system::error_code ignored;
      conn->stream.socket().close(ignored);
    });
  }

  void stop() {
    std::vector<std::shared_ptr<Connection>> waiting_now;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      stop_at = Clock::now();
      for (const auto& c : table) {
        if (c->phase == Phase::waiting) waiting_now.push_back(c);
      }
    }
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
    });
    for (auto& c : waiting_now) close_on_strand(std::move(c), CloseIf::waiting);
  }

  // Runs on `strand`.
  asio::awaitable<Status> serve() {
    co_await accept_loop();
    // The requests in progress get until the grace runs out; then their connections are closed.
    Clock::time_point deadline;
    {
      std::lock_guard lock(mu);
      deadline = stop_at + limits.stop_grace;
    }
    asio::steady_timer timer(strand);
    for (;;) {
      std::vector<std::shared_ptr<Connection>> left;
      {
        std::lock_guard lock(mu);
        if (table.size() == upgraded) break;
        if (Clock::now() >= deadline) {
          for (const auto& c : table) {
            if (!c->upgraded) left.push_back(c);
          }
        }
      }
      if (!left.empty()) {
        for (auto& c : left) close_on_strand(std::move(c), CloseIf::not_upgraded);
        break;
      }
      timer.expires_after(std::min<Clock::duration>(kStopPoll, deadline - Clock::now()));
      co_await timer.async_wait(kTuple);
    }
    co_return Status{};
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
      if (ec) {
        if (is_stopping() || !acceptor.is_open()) co_return;
        // Running out of descriptors and similar failures pass; the client waits in the backlog.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const auto from = socket.remote_endpoint(ignored);
      auto conn = std::make_shared<Connection>(std::move(socket), from.address());
      auto slot = admit(conn);
      if (!slot) continue;  // closed as `conn` goes
      asio::co_spawn(conn->executor, serve_connection(shared_from_this(), conn, std::move(*slot)),
                     log_connection_failure);
    }
  }

  // Sends a refusal of a request whose body was not read, then reads a little of what follows, so the
  // client sees the reply rather than a reset. The connection ends after it.
  asio::awaitable<void> refuse_unread(beast::tcp_stream& stream, Response res) const {
    res.keep_alive(false);
    stream.expires_after(limits.write_timeout);
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    (void)n;
    if (ec) co_return;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16384> scratch;
    size_t drained = 0;
    stream.expires_after(std::min<std::chrono::milliseconds>(kRefusalDrainTime, limits.body_timeout));
    while (drained < limits.drain_limit) {
      auto [rec, got] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      drained += got;
    }
  }

  static asio::awaitable<void> serve_connection(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn,
                                                Slot slot) {
    (void)slot;  // held until the connection ends
    const ServerLimits& limits = self->limits;
    beast::tcp_stream& stream = conn->stream;
    beast::flat_buffer buffer;
    for (bool keep_open = true; keep_open;) {
      // Wait for the next request to begin, unless it is here already.
      const bool wait = buffer.size() == 0;
      if (wait) {
        if (!self->begin_waiting(*conn)) break;
        stream.expires_after(limits.idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kTuple);
        if (ec) break;
        buffer.commit(n);
      }

      self->begin_header(*conn, wait);
      stream.expires_after(limits.header_timeout);
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(std::min<size_t>(limits.header_limit, UINT32_MAX)));
      parser.body_limit(boost::none);  // the route decides, once the header is in
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      (void)n;
      self->end_header(*conn);
      if (ec) {
        if (!client_gone(ec)) co_await self->refuse_unread(stream, text_reply(http::status::bad_request, "Bad Request"));
        break;
      }

      const auto& head = parser.get();
      // Which Host a request names must not depend on which of two a reader takes: HTTP/1.1 answers
      // more than one with 400, before any route or guard sees the request.
      if (head.count(http::field::host) > 1) {
        co_await self->refuse_unread(stream, text_reply(http::status::bad_request, std::string(kDuplicateHost)));
        break;
      }

      Request req;
      split_target(std::string_view(head.target().data(), head.target().size()), req.path, req.query);
      bool path_known = false;
      const Route* route = self->router->find(head.method(), req.path, path_known);
      if (!route) {
        Response res{path_known ? http::status::method_not_allowed : http::status::not_found, 11};
        if (path_known) res.set(http::field::allow, self->router->allowed_methods(req.path));
        res.prepare_payload();
        co_await self->refuse_unread(stream, std::move(res));
        break;
      }

      if (route->body == Body::json) {
        auto ct = head.find(http::field::content_type);
        if (ct == head.end() || !is_json_content_type(std::string_view(ct->value().data(), ct->value().size()))) {
          co_await self->refuse_unread(stream, unsupported_media_type());
          break;
        }
      }
      // A JSON route takes its body whole, up to its limit. Any other route's body is read and dropped,
      // up to the drain limit, so a body sent where none is wanted costs a bounded read.
      const bool json_body = route->body == Body::json;
      const size_t body_limit = json_body ? kJsonBodyLimit : limits.drain_limit;
      if (parser.content_length() && *parser.content_length() > body_limit) {
        co_await self->refuse_unread(stream, body_too_large());
        break;
      }
      stream.expires_after(limits.body_timeout);
      if (!parser.is_done()) {
        auto expect = head.find(http::field::expect);
        if (expect != head.end() && header_has_token(std::string_view(expect->value().data(), expect->value().size()), "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          auto [wec, wn] = co_await http::async_write(stream, cont, kTuple);
          (void)wn;
          if (wec) break;
        }
      }
      boost::system::error_code bec;
      if (json_body) {
        parser.body_limit(body_limit);
        if (!parser.is_done()) std::tie(bec, std::ignore) = co_await http::async_read(stream, buffer, parser, kTuple);
        if (!bec) req.msg = parser.release();
      } else {
        http::request_parser<http::buffer_body> sink{std::move(parser)};
        sink.body_limit(body_limit);
        std::array<char, 16384> scratch;
        while (!bec && !sink.is_done()) {
          sink.get().body().data = scratch.data();
          sink.get().body().size = scratch.size();
          std::tie(bec, std::ignore) = co_await http::async_read(stream, buffer, sink, kTuple);
          if (bec == http::error::need_buffer) bec = {};
        }
        if (!bec) req.msg = http::request<http::string_body>(std::move(sink.get().base()));
      }
      if (bec == http::error::body_limit) {
        co_await self->refuse_unread(stream, body_too_large());
        break;
      }
      if (bec) {
        if (!client_gone(bec)) co_await self->refuse_unread(stream, body_unreadable(bec.message()));
        break;
      }
      const bool client_keep_alive = req.msg.keep_alive();

      if (route->upgrade) {
        if (auto refusal = check_upgrade(req)) {
          co_await self->refuse_unread(stream, std::move(*refusal));
          break;
        }
        // The WebSocket route owns the connection from here; a stop does not wait for it. The deadline
        // bounds a refusal the route writes; the route lifts it once it accepts.
        self->mark_upgraded(*conn);
        stream.expires_after(limits.write_timeout);
        co_await route->upgrade(std::move(req), std::move(conn->stream));
        co_return;
      }

      Response res;
      try {
        res = co_await route->handler(std::move(req));
      } catch (const std::exception& e) {
        console::err(std::string("[server] handler failed: ") + e.what());
        res = text_reply(http::status::internal_server_error, "Internal Server Error");
      } catch (...) {
        console::err("[server] handler failed: unknown failure");
        res = text_reply(http::status::internal_server_error, "Internal Server Error");
      }
      keep_open = client_keep_alive && !self->is_stopping();
      res.keep_alive(keep_open);
      stream.expires_after(limits.write_timeout);
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      (void)wn;
      if (wec) keep_open = false;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }
};

HttpServer::HttpServer(tcp::acceptor acceptor, std::shared_ptr<const Router> router, ServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(acceptor), std::move(router), limits)) {}

HttpServer::~HttpServer() { impl_->stop(); }

void HttpServer::stop() { impl_->stop(); }

ConnectionCounts HttpServer::connections() const { return impl_->connections(); }

asio::awaitable<Status> HttpServer::run() {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand, impl->serve(), asio::use_awaitable);
}

}  // namespace corvana::server
