/*
 * Drives a synchronous Beast WebSocket stream kept behind Impl, so the header needs no Boost.
 * Construction connects, sets the Origin if one is given and upgrades; after that each read or
 * write blocks the calling thread and throws on failure. The destructor resets a connection that
 * is still open.
 */
#include "support/ws_test_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace corvana::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct WsTestClient::Impl {
  asio::io_context io;
  // Built on io, so it must be declared after it and is destroyed before it.
  beast::websocket::stream<beast::tcp_stream> ws{io};
};

WsTestClient::WsTestClient(uint16_t port, const std::string& target, const std::string& origin)
    : impl_(std::make_unique<Impl>()) {
  beast::get_lowest_layer(impl_->ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  // The decorator edits the request that the handshake sends, so it has to be set before the
  // handshake.
  if (!origin.empty()) {
    impl_->ws.set_option(beast::websocket::stream_base::decorator(
        [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  }
  impl_->ws.handshake("127.0.0.1:8776", target);
}

WsTestClient::~WsTestClient() { reset(); }

std::string WsTestClient::read() {
  beast::flat_buffer buffer;
  impl_->ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

bool WsTestClient::got_text() const { return impl_->ws.got_text(); }

void WsTestClient::write_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

void WsTestClient::write_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsTestClient::close() { impl_->ws.close(beast::websocket::close_code::normal); }

void WsTestClient::reset() {
  auto& socket = beast::get_lowest_layer(impl_->ws).socket();
  if (!socket.is_open()) return;
  boost::system::error_code ignored;
  // Lingering with a zero time-out makes close() send a reset instead of the ordinary end of
  // stream.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace corvana::testing
