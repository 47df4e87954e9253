// One WebSocket connection over TCP, on either side: the main page's and the viewers' sockets on the
// servers, and the Zipformer engine's client. Beast's WebSocket operations are heavy to compile under
// coroutines, and each user instantiated them anew; here they are compiled once, and the users see
// only this type.
//
// The connection holds the last message read until the next read or discard_message(). Thread safety:
// none. One strand at a time uses it, with at most one read and one write in flight (Beast's rule);
// the object must outlive every operation it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace corvana::rt {

// The upgrade request a server side answers, as the HTTP layer read it (a GET).
struct WsUpgradeRequest {
  std::string target;
  unsigned version = 11;                                    // 10 or 11
  std::vector<std::pair<std::string, std::string>> fields;  // in the order received
};

// A control frame met while reading.
enum class WsControl { ping, pong, close };

class WebSocket {
 public:
  using error_code = boost::system::error_code;

  // The server side of a connection whose upgrade request the HTTP layer has read.
  explicit WebSocket(boost::asio::ip::tcp::socket socket);
  // The client side, not yet connected, on `ex`.
  explicit WebSocket(boost::asio::any_io_executor ex);
  ~WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;

  [[nodiscard]] boost::asio::any_io_executor executor() const;

  // A server side's own timers: the opening and the closing handshake get `handshake` each; no idle
  // time-out and no keep-alive pings (a client that only listens may say nothing for hours).
  void set_server_timeouts(std::chrono::steady_clock::duration handshake);
  void set_read_message_max(std::size_t bytes);
  void set_write_buffer_bytes(std::size_t bytes);
  void set_auto_fragment(bool on);
  // Whether the messages written from now on are text (else binary).
  void set_text(bool text);

  // A deadline on the TCP connection for what comes next (connect, handshake, reads and writes);
  // expires_never() lifts it. The server side's WebSocket timers are separate.
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();
  // Frames go out as soon as they are written (no Nagle's algorithm); a failure is ignored.
  void set_no_delay();

  // Server side: the 101 reply (or Beast's own refusal of a request it cannot upgrade).
  [[nodiscard]] boost::asio::awaitable<error_code> accept(const WsUpgradeRequest& request);
  // Client side: connects to 127.0.0.1:`port`; then the standard opening handshake for `host` and
  // `target`, without a User-Agent, a subprotocol or an extension.
  [[nodiscard]] boost::asio::awaitable<error_code> connect_loopback(std::uint16_t port);
  [[nodiscard]] boost::asio::awaitable<error_code> handshake(std::string host, std::string target);

  // One message, text or binary as set_text() says.
  [[nodiscard]] boost::asio::awaitable<error_code> write(std::string_view bytes);
  [[nodiscard]] boost::asio::awaitable<error_code> write(std::span<const std::uint8_t> bytes);
  // Bytes straight onto the TCP connection, past the WebSocket layer.
  [[nodiscard]] boost::asio::awaitable<error_code> write_raw(std::span<const std::uint8_t> bytes);
  // The closing handshake, with a Close frame without code or reason.
  [[nodiscard]] boost::asio::awaitable<error_code> close();

  // Drops the message held and reads the next whole one. Control frames on the way are answered as
  // Beast does and shown to the on_control() handler.
  [[nodiscard]] boost::asio::awaitable<error_code> read();
  // The message read last.
  [[nodiscard]] std::string_view message() const;
  [[nodiscard]] bool got_text() const;
  [[nodiscard]] bool got_binary() const;
  // Drops the message held. A buffer that grew past `keep_bytes` gives its memory back (see
  // runtime/memory.h), so one large message does not keep its size for the life of the connection.
  void discard_message(std::size_t keep_bytes);

  // Called for each control frame met while reading; an empty function removes the handler.
  void on_control(std::function<void(WsControl)> handler);

  // Closes the TCP socket at once: every operation in flight ends with an error.
  void close_socket() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvana::rt
