#include "viewer/viewer_ws.h"

#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.h"
#include "runtime/task.h"
#include "runtime/websocket.h"
#include "http/guards.h"
#include "http/router.h"
#include "viewer/viewer_access.h"
#include "viewer/viewer_session.h"

namespace corvana::viewer {
namespace {

namespace asio = boost::asio;
using WsStream = rt::WebSocket;
using time_point = std::chrono::steady_clock::time_point;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kHandshakeTimeout{30};

// The Origin rule: given twice, refused whatever the values (a second Origin could name another site
// behind a first that passes, as the loopback guard also holds); with both headers present (readable),
// the Origin must be the Host behind http:// or https://.
bool origin_matches_host(const server::Request& req) {
  if (req.msg.count(server::http::field::origin) > 1) return false;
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

// Sends one frame, or gives up after `limit`; false when it did not go out. Used once per connection
// (the closing notice): the live frames are timed by the watcher instead, which costs nothing per frame.
asio::awaitable<bool> send_frame_within(WsStream& ws, std::string_view text, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto won = co_await (ws.write(text) || timer.async_wait(kTuple));
  if (won.index() != 0) co_return false;
  co_return !std::get<0>(won);
}

// The notice, then a Close frame without code or reason; failures of either are ignored.
asio::awaitable<void> send_closing_sequence(WsStream& ws, std::chrono::milliseconds send_timeout) {
  if (!co_await send_frame_within(ws, kViewerClosedEvent, send_timeout)) co_return;
  const auto ec = co_await ws.close();
  (void)ec;
}

// Whether a failure is a cancellation (operation_aborted), also as the first of several that a race of
// races reports (a || b || c nests: its first failure may itself be a multiple_exceptions).
bool cancelled(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& me) {
    return cancelled(me.first_exception());
  } catch (...) {
  }
  return false;
}

// What the sender's two halves share. Both run on the connection's strand, so no lock is needed.
struct SenderLink {
  bool share_over = false;       // the watcher saw the share closed or past its expiry
  bool forwarder_done = false;   // the forwarder has ended: the watcher ends too
  bool watcher_failed = false;   // the watcher ended on a fault: the forwarder ends too, without a notice
  bool waiting_for_bus = false;  // the forwarder is parked in its bus wait, the one wait the watcher may cut
  std::optional<std::chrono::steady_clock::time_point> writing_since;  // a live frame is being written
  asio::cancellation_signal cut_bus_wait;   // bound to the forwarder
  asio::cancellation_signal stop_watching;  // bound to the watcher
};

// The only writer of the socket: forwards bus texts until the watcher reports the share over (then
// the closing sequence), a send fails or is cut, or the bus closes. Per text it waits on the bus alone
// and writes, like the main page's socket: racing the closed signal and two timers against every text
// cost a dozen allocations and two thrown cancellations per text and phone, which fifty phones on a
// busy machine turned into a lag.
asio::awaitable<void> forward_events_to_viewer(std::shared_ptr<WsStream> ws, rt::BroadcastReceiver<std::string> bus,
                                               std::shared_ptr<SenderLink> link, std::chrono::milliseconds send_timeout) {
  struct StopWatcherOnExit {
    SenderLink& link;
    ~StopWatcherOnExit() {
      link.forwarder_done = true;  // for a watcher that has not reached its wait yet
      link.stop_watching.emit(asio::cancellation_type::terminal);
    }
  } stop_watcher{*link};
  for (;;) {
    if (link->watcher_failed) co_return;
    if (link->share_over) co_return co_await send_closing_sequence(*ws, send_timeout);
    std::optional<rt::BroadcastRecv<std::string>> got;
    link->waiting_for_bus = true;
    try {
      got.emplace(co_await bus.recv());
    } catch (const boost::system::system_error& e) {
      // Only the watcher cuts this wait. A cut that lands at any point of it, also after the bus has
      // woken it, ends it this way and takes nothing from the bus; one that finds the wait done cannot
      // happen, since the watcher cuts only while this task is parked in it.
      if (e.code() != asio::error::operation_aborted) throw;
    }
    link->waiting_for_bus = false;
    if (!got) {
      co_await asio::this_coro::reset_cancellation_state();  // the closing sequence must not see the cut
      continue;
    }
    if (std::holds_alternative<rt::Closed>(*got)) co_return;
    auto* text = std::get_if<std::string>(&*got);
    if (!text || !viewer_forwards(*text)) continue;  // a lag only means texts this viewer misses
    link->writing_since = std::chrono::steady_clock::now();
    const auto ec = co_await ws->write(*text);
    link->writing_since.reset();
    if (ec) {
      // A broken phone, or one the watcher cut for stalling: close the socket so the reader ends too.
      ws->close_socket();
      co_return;
    }
  }
}

// Waits for the share to end: the closed signal set (or its sender gone), or a check (at once, then
// every kViewerExpiryCheck on the share clock) finding the expiry passed. Then tells the forwarder,
// cutting its bus wait when it is parked there; a frame being written is left to finish. Meanwhile it
// looks at the forwarder's write every quarter of `send_timeout` (on the steady clock) and closes the
// socket under a frame that has been waiting that long, so a stalled phone is cut within 1¼ times the
// limit. Ends quietly when the forwarder ends first.
asio::awaitable<void> watch_share_end(std::shared_ptr<WsStream> ws, rt::WatchReceiver<bool> closed,
                                      time_point expires_at, std::shared_ptr<const ShareClock> clock,
                                      std::shared_ptr<SenderLink> link, std::chrono::milliseconds send_timeout) {
  using namespace asio::experimental::awaitable_operators;
  struct TellForwarderOnFault {
    SenderLink& link;
    bool ended = false;
    ~TellForwarderOnFault() {
      if (ended) return;
      link.watcher_failed = true;
      if (link.waiting_for_bus) link.cut_bus_wait.emit(asio::cancellation_type::terminal);
    }
  } on_fault{*link};
  const auto send_check = std::max<std::chrono::milliseconds>(send_timeout / 4, std::chrono::milliseconds(1));
  time_point next_check = clock->now();
  for (;;) {
    if (link->forwarder_done) {
      on_fault.ended = true;
      co_return;
    }
    std::variant<bool, std::monostate, std::monostate> won;
    try {
      won = co_await (closed.changed() || clock->sleep_until(next_check) || rt::sleep_for(send_check));
    } catch (...) {
      // Cut while all three waits were pending, the race reports their cancellations together.
      if (!cancelled(std::current_exception())) throw;
      on_fault.ended = true;  // the forwarder has ended
      co_return;
    }
    if (won.index() == 0) {
      // A gone sender means the share is gone: its owner sets true before dropping it.
      if (!std::get<0>(won) || closed.get()) break;
      continue;
    }
    if (won.index() == 2) {
      if (link->writing_since && std::chrono::steady_clock::now() - *link->writing_since >= send_timeout) {
        ws->close_socket();  // the write fails, the forwarder ends and stops this watch
      }
      continue;
    }
    if (clock->now() >= expires_at) break;
    next_check += kViewerExpiryCheck;
  }
  on_fault.ended = true;
  link->share_over = true;
  if (link->waiting_for_bus) link->cut_bus_wait.emit(asio::cancellation_type::terminal);
}

// The only reader of the socket: every frame is dropped; a Close answer, the end of the stream or a
// read error (a message over the limit included) ends it.
asio::awaitable<void> drain_viewer_socket(std::shared_ptr<WsStream> ws) {
  for (;;) {
    const auto ec = co_await ws->read();
    if (ec) co_return;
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
                                       boost::beast::tcp_stream stream) {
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
    auto slot = co_await env.slot->lock();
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
  auto ws = std::make_shared<WsStream>(stream.release_socket());
  // The handshake limit also bounds the wait for the phone's Close answer; a phone that only watches
  // sends nothing, so there is no idle limit.
  ws->set_server_timeouts(kHandshakeTimeout);
  ws->set_read_message_max(kViewerMessageLimit);
  ws->set_auto_fragment(false);  // one bus text is one frame

  // Subscribed before the 101 goes out: a phone that has seen the upgrade complete gets every text
  // published from then on.
  auto bus = state->events_tx.subscribe();
  const auto ec = co_await ws->accept(server::ws_upgrade_request(req));
  if (ec) co_return;
  ws->set_text(true);

  // Three tasks on the connection's strand, so they share the stream and the link without a lock: the
  // forwarder (the only writer), the watcher of the share's end and the reader. The socket closes
  // when all have let go of it.
  const auto ex = ws->executor();
  const auto* conn_strand = ex.target<asio::strand<asio::any_io_executor>>();
  const asio::strand<asio::any_io_executor> strand = conn_strand ? *conn_strand : asio::make_strand(ex);
  const auto send_timeout = env.lan_limits.write_timeout;
  auto link = std::make_shared<SenderLink>();
  rt::spawn_on_strand(strand, forward_events_to_viewer(ws, std::move(bus), link, send_timeout), "viewer sender",
                      link->cut_bus_wait.slot());
  rt::spawn_on_strand(strand, watch_share_end(ws, std::move(*closed), expires_at, env.clock, link, send_timeout),
                      "viewer share watch", link->stop_watching.slot());
  rt::spawn_on_strand(strand, drain_viewer_socket(ws), "viewer reader");
}

}  // namespace corvana::viewer
