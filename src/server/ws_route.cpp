#include "server/ws_route.h"

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/app_state.h"
#include "pipeline/tab_audio.h"
#include "runtime/websocket.h"
#include "http/guards.h"
#include "http/router.h"

namespace corvana::server {
namespace {

namespace asio = boost::asio;

constexpr size_t kMaxMessageBytes = 64u << 20;
constexpr size_t kWriteBufferBytes = 128u << 10;
constexpr std::chrono::seconds kHandshakeTimeout{30};

std::optional<Response> check_ws(const app::AppState& state, const Request& req) {
  QueryMap query;
  if (auto refusal = parse_query(req.query, {"token"}, query)) return refusal;
  if (auto refusal = host_guard(req)) return refusal;
  if (auto refusal = origin_guard(req, "Invalid WS origin")) return refusal;
  auto token = query.find("token");
  if (token == query.end() || !token_equals(token->second, state.session_token)) return forbidden("Invalid WS token");
  return std::nullopt;
}

// The only writer of the socket. `ws` belongs to the connection task, which awaits this one to its end.
// Ends when a send fails or the bus closes; a lag report only means texts this client will not see.
asio::awaitable<void> pump_events_to_socket(rt::WebSocket& ws, rt::BroadcastReceiver<std::string> rx) {
  for (;;) {
    auto got = co_await rx.recv();
    if (auto* text = std::get_if<std::string>(&got)) {
      const auto ec = co_await ws.write(*text);
      if (ec) co_return;
    } else if (std::holds_alternative<rt::Closed>(got)) {
      co_return;
    }
  }
}

// The only reader of the socket: binary messages are the page's tab audio; every other message is
// dropped. Reading also answers the client's pings and close, and a failed read is how a closed page
// is noticed. The read buffer grows to the largest message read; after one over the tab frame limit
// (which nothing uses) it gives that memory back, or ten such sockets would hold hundreds of megabytes.
asio::awaitable<void> read_client_frames(rt::WebSocket& ws, pipeline::TabAudioReader& tab) {
  for (;;) {
    const auto ec = co_await ws.read();
    if (ec) co_return;
    if (ws.got_binary()) {
      const std::string_view data = ws.message();
      tab.on_binary_message({reinterpret_cast<const unsigned char*>(data.data()), data.size()});
    }
    ws.discard_message(pipeline::kTabFrameMaxBytes);
  }
}

}  // namespace

asio::awaitable<void> handle_ws(std::shared_ptr<app::AppState> state, Request req, boost::beast::tcp_stream stream) {
  if (auto refusal = check_ws(*state, req)) {
    co_await send_response(stream, std::move(*refusal));
    co_return;
  }
  // The WebSocket layer keeps its own timers; the HTTP deadline must not end a quiet connection.
  stream.expires_never();
  rt::WebSocket ws(stream.release_socket());
  // Events are small frames that often follow each other within milliseconds (a meter, then a row).
  // With Nagle's algorithm the second waits for the page's acknowledgement of the first, which the
  // page's side may hold back for up to 40 ms: every frame goes out as soon as it is written.
  ws.set_no_delay();
  ws.set_server_timeouts(kHandshakeTimeout);
  ws.set_read_message_max(kMaxMessageBytes);
  ws.set_write_buffer_bytes(kWriteBufferBytes);
  ws.set_auto_fragment(false);  // one bus text is one frame

  // Subscribed before the 101 goes out: a client that has seen the upgrade complete gets every text
  // published from then on.
  auto rx = state->events_tx.subscribe();
  const auto ec = co_await ws.accept(ws_upgrade_request(req));
  if (ec) co_return;
  ws.set_text(true);

  // Whichever task ends first, the other is cancelled; the socket closes when `ws` goes out of scope.
  // The tab audio's last utterance is recognised after that by a task of its own, however the
  // connection ended.
  pipeline::TabAudioReader tab(state, co_await asio::this_coro::executor);
  using namespace asio::experimental::awaitable_operators;
  co_await (pump_events_to_socket(ws, std::move(rx)) || read_client_frames(ws, tab));
  tab.finish();
}

}  // namespace corvana::server
