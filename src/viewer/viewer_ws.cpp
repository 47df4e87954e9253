#include "viewer/viewer_ws.h"

#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "app/app_state.h"
#include "runtime/task.h"
#include "server/guards.h"
#include "server/router.h"
#include "viewer/viewer_access.h"
#include "viewer/viewer_session.h"

namespace corvana::viewer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<beast::tcp_stream>;
using time_point = std::chrono::steady_clock::time_point;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kHandshakeTimeout{30};

// The Origin rule: with both headers present (readable), the Origin must be the Host behind http:// or
// https://.
bool origin_matches_host(const server::Request& req) {
  auto host = req.header("host");
  auto origin = req.header("origin");
  if (!host || !origin || !server::header_readable(*host) || !server::header_readable(*origin)) return true;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (origin->size() == scheme.size() + host->size() && origin->starts_with(scheme) &&
        origin->substr(scheme.size()) == *host) {
      return true;
    }
  }
  return false;
}

// Sends one frame, or gives up after kViewerSendTimeout; false when it did not go out.
asio::awaitable<bool> send_frame(WsStream& ws, std::string_view text) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, kViewerSendTimeout);
  auto won = co_await (ws.async_write(asio::buffer(text.data(), text.size()), kTuple) ||
                       limit.async_wait(kTuple));
  if (won.index() != 0) co_return false;
  auto [ec, n] = std::get<0>(won);
  (void)n;
  co_return !ec;
}

// The notice, then a Close frame without code or reason; failures of either are ignored.
asio::awaitable<void> send_closing_sequence(WsStream& ws) {
  if (!co_await send_frame(ws, kViewerClosedEvent)) co_return;
  auto [ec] = co_await ws.async_close(websocket::close_reason{}, kTuple);
  (void)ec;
}

// The only writer of the socket.
asio::awaitable<void> pump_events_to_viewer(std::shared_ptr<WsStream> ws, rt::BroadcastReceiver<std::string> bus,
                                            rt::WatchReceiver<bool> closed, time_point expires_at,
                                            std::shared_ptr<const ShareClock> clock) {
  using namespace asio::experimental::awaitable_operators;
  time_point next_check = clock->now();
  for (;;) {
    auto won = co_await (closed.changed() || clock->sleep_until(next_check) || bus.recv());
    if (won.index() == 0) {
      // A gone sender means the share is gone: its owner sets true before dropping it.
      if (!std::get<0>(won) || closed.get()) co_return co_await send_closing_sequence(*ws);
      continue;
    }
    if (won.index() == 1) {
      if (clock->now() >= expires_at) co_return co_await send_closing_sequence(*ws);
      next_check += kViewerExpiryCheck;
      continue;
    }
    auto& got = std::get<2>(won);
    if (std::holds_alternative<rt::Closed>(got)) co_return;
    auto* text = std::get_if<std::string>(&got);
    if (!text || !viewer_forwards(*text)) continue;  // a lag only means texts this viewer misses
    if (!co_await send_frame(*ws, *text)) {
      // A stalled or broken phone: close the socket so the reader ends too.
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
      co_return;
    }
  }
}

// The only reader of the socket: every frame is dropped; a Close answer, the end of the stream or a
// read error (a message over the limit included) ends it.
asio::awaitable<void> drain_viewer_socket(std::shared_ptr<WsStream> ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, kTuple);
    (void)n;
    if (ec) co_return;
    buffer.consume(buffer.size());
  }
}

}  // namespace

bool viewer_forwards(std::string_view bus_text) {
  for (std::string_view pair : {R"("type":"row")", R"("type":"partial")", R"("type":"viewer_closed")",
                                R"("type":"session_cleared")"}) {
    if (bus_text.find(pair) != std::string_view::npos) return true;
  }
  return false;
}

asio::awaitable<void> handle_viewer_ws(std::shared_ptr<app::AppState> state, ShareEnv env, server::Request req,
                                       beast::tcp_stream stream) {
  ViewerQuery query;
  if (auto refusal = extract_viewer_query(req, query)) {
    co_await server::send_response(stream, std::move(*refusal));
    co_return;
  }
  if (!origin_matches_host(req)) {
    co_await server::send_response(stream, server::forbidden("Invalid viewer origin"));
    co_return;
  }
  std::optional<rt::WatchReceiver<bool>> closed;
  time_point expires_at{};
  {
    auto slot = co_await state->viewer.lock();
    if (check_viewer_access(*slot, query.t.value_or(""), query.pin.value_or(""), env.clock->now())) {
      closed = (*slot)->closed_tx.subscribe();
      expires_at = (*slot)->expires_at;
    }
  }
  if (!closed) {
    co_await server::send_response(stream, server::forbidden("Invalid viewer credentials"));
    co_return;
  }

  // The WebSocket layer keeps its own timers; the HTTP deadline must not end a quiet viewer.
  stream.expires_never();
  auto ws = std::make_shared<WsStream>(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeTimeout;  // also bounds the wait for the phone's Close answer
  timeouts.idle_timeout = websocket::stream_base::none();  // a phone that only watches sends nothing
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  ws->read_message_max(kViewerMessageLimit);
  ws->auto_fragment(false);  // one bus text is one frame

  // Subscribed before the 101 goes out: a phone that has seen the upgrade complete gets every text
  // published from then on.
  auto bus = state->events_tx.subscribe();
  auto [ec] = co_await ws->async_accept(req.msg, kTuple);
  if (ec) co_return;
  ws->text(true);

  // Each half ends on its own; the socket closes when both have let go of it.
  // Both run on strands over the connection's own strand, so the stream is never used from two threads.
  auto ex = ws->get_executor();
  rt::spawn(ex, pump_events_to_viewer(ws, std::move(bus), std::move(*closed), expires_at, env.clock), "viewer sender");
  rt::spawn(ex, drain_viewer_socket(ws), "viewer reader");
}

}  // namespace corvana::viewer
