/*
 * Carries one WebSocket connection on a single Beast stream and one reusable read buffer, both
 * kept in a heap-allocated Impl. A server side starts from a connected socket and calls accept();
 * a client calls connect_loopback(), then handshake(), before messages can flow. read() fills the
 * buffer, message() gives a view into it, and the next read() or discard_message() empties it. The
 * coroutines report failures of their network operations as the returned error code.
 */
#include "runtime/websocket.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "runtime/memory.h"

namespace corvana::rt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
// Makes each co_await yield a tuple with the error code in front instead of throwing on failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// Held by pointer, so moving a WebSocket leaves the stream and buffer at the same address.
struct WebSocket::Impl {
  explicit Impl(asio::ip::tcp::socket socket) : ws(beast::tcp_stream(std::move(socket))) {}
  explicit Impl(asio::any_io_executor ex) : ws(ex) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
};

WebSocket::WebSocket(asio::ip::tcp::socket socket) : impl_(std::make_unique<Impl>(std::move(socket))) {}
WebSocket::WebSocket(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
// Defaulted here because unique_ptr can destroy an Impl only where the type is complete.
WebSocket::~WebSocket() = default;
// A moved-from WebSocket has no Impl: it may only be assigned to or destroyed.
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;

asio::any_io_executor WebSocket::executor() const { return impl_->ws.get_executor(); }

void WebSocket::set_server_timeouts(std::chrono::steady_clock::duration handshake) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = handshake;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  impl_->ws.set_option(timeouts);
}

void WebSocket::set_read_message_max(std::size_t bytes) { impl_->ws.read_message_max(bytes); }
void WebSocket::set_write_buffer_bytes(std::size_t bytes) { impl_->ws.write_buffer_bytes(bytes); }
void WebSocket::set_auto_fragment(bool on) { impl_->ws.auto_fragment(on); }
void WebSocket::set_text(bool text) { impl_->ws.text(text); }

// The deadline is a fixed point in time that finished operations do not renew: call this again
// before each step that needs its own limit.
void WebSocket::expires_after(std::chrono::steady_clock::duration limit) {
  beast::get_lowest_layer(impl_->ws).expires_after(limit);
}
void WebSocket::expires_never() { beast::get_lowest_layer(impl_->ws).expires_never(); }

void WebSocket::set_no_delay() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<WebSocket::error_code> WebSocket::accept(const WsUpgradeRequest& request) {
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, request.target, request.version};
  // insert() keeps repeated fields as separate entries, where set() would leave just the last. The
  // awaitable starts lazily, so `request` must still be alive when the result is awaited.
  for (const auto& [name, value] : request.fields) req.insert(name, value);
  Impl& impl = *impl_;
  auto [ec] = co_await impl.ws.async_accept(req, kTuple);
  co_return ec;
}

asio::awaitable<WebSocket::error_code> WebSocket::connect_loopback(std::uint16_t port) {
  Impl& impl = *impl_;
  auto [ec] = co_await beast::get_lowest_layer(impl.ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
  co_return ec;
}

// The strings are taken by value so that they live in the coroutine frame until the handshake
// ends.
asio::awaitable<WebSocket::error_code> WebSocket::handshake(std::string host, std::string target) {
  Impl& impl = *impl_;
  impl.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  websocket::permessage_deflate no_deflate;
  no_deflate.client_enable = false;
  impl.ws.set_option(no_deflate);
  auto [ec] = co_await impl.ws.async_handshake(host, target, kTuple);
  co_return ec;
}

// The bytes are not copied: they must stay valid until the write completes. This overload does not
// imply text; set_text() alone decides.
asio::awaitable<WebSocket::error_code> WebSocket::write(std::string_view bytes) {
  Impl& impl = *impl_;
  auto [ec, n] = co_await impl.ws.async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
  (void)n;
  co_return ec;
}

asio::awaitable<WebSocket::error_code> WebSocket::write(std::span<const std::uint8_t> bytes) {
  Impl& impl = *impl_;
  auto [ec, n] = co_await impl.ws.async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
  (void)n;
  co_return ec;
}

// No frame header or mask is added: 5 bytes go out as 5, while an uncompressed server-side write()
// sends 7. Must not overlap another write, or the bytes could land inside a frame.
asio::awaitable<WebSocket::error_code> WebSocket::write_raw(std::span<const std::uint8_t> bytes) {
  Impl& impl = *impl_;
  auto [ec, n] = co_await asio::async_write(beast::get_lowest_layer(impl.ws), asio::buffer(bytes.data(), bytes.size()),
                                            kTuple);
  (void)n;
  co_return ec;
}

asio::awaitable<WebSocket::error_code> WebSocket::close() {
  Impl& impl = *impl_;
  auto [ec] = co_await impl.ws.async_close(websocket::close_reason{}, kTuple);
  co_return ec;
}

asio::awaitable<WebSocket::error_code> WebSocket::read() {
  Impl& impl = *impl_;
  // async_read appends: without this, a 3-byte message followed by a 5-byte one would read as 8
  // bytes.
  impl.buffer.consume(impl.buffer.size());
  auto [ec, n] = co_await impl.ws.async_read(impl.buffer, kTuple);
  (void)n;
  co_return ec;
}

std::string_view WebSocket::message() const {
  const auto data = impl_->buffer.cdata();
  return {static_cast<const char*>(data.data()), data.size()};
}

bool WebSocket::got_text() const { return impl_->ws.got_text(); }
bool WebSocket::got_binary() const { return impl_->ws.got_binary(); }

void WebSocket::discard_message(std::size_t keep_bytes) {
  Impl& impl = *impl_;
  // Emptied first, so that shrink_to_fit() has nothing to preserve and frees the whole allocation.
  // With `keep_bytes` 4096, a capacity of 4096 stays and 8192 is freed.
  impl.buffer.consume(impl.buffer.size());
  const std::size_t held = impl.buffer.capacity();
  if (held <= keep_bytes) return;
  impl.buffer.shrink_to_fit();
  released_memory(held);
}

void WebSocket::on_control(std::function<void(WsControl)> handler) {
  // Wrapping an empty function would install a callback that throws bad_function_call on the first
  // control frame.
  if (!handler) {
    impl_->ws.control_callback();
    return;
  }
  impl_->ws.control_callback([handler = std::move(handler)](websocket::frame_type kind, beast::string_view) {
    switch (kind) {
      case websocket::frame_type::ping:
        handler(WsControl::ping);
        break;
      case websocket::frame_type::pong:
        handler(WsControl::pong);
        break;
      case websocket::frame_type::close:
        handler(WsControl::close);
        break;
    }
  });
}

// Sends no Close frame. The error_code overload keeps a failed close from throwing out of this
// noexcept function.
void WebSocket::close_socket() noexcept {
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace corvana::rt
