// Blocking HTTP/1.1 helpers for tests: send exact request bytes to a loopback port, read one reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace corvana::testing {

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased, in the order received
  std::string body;
  std::string raw;  // the whole reply as received

  // The first value of a header (name in lower case), or "" when absent.
  std::string header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

// Sends `raw_request` as is and reads one reply (Content-Length or until close). status 0 on failure.
HttpReply http_exchange(uint16_t port, std::string_view raw_request);
// The same toward `ipv4`:`port` (dotted decimal) instead of the loopback address.
HttpReply http_exchange(std::string_view ipv4, uint16_t port, std::string_view raw_request);

// Builds and sends a request with Host 127.0.0.1:8776-style headers given by the caller.
// `headers` is a block of "Name: value\r\n" lines (may be empty); Content-Length is added for a body.
HttpReply http_request(uint16_t port, std::string_view method, std::string_view target, std::string_view headers,
                       std::string_view body = {});

// A WebSocket upgrade request for `target` (version 13, a fixed key) with `headers` (a block of
// "Name: value\r\n" lines, Host included when wanted) before the upgrade headers.
std::string websocket_upgrade_request(std::string_view target, std::string_view headers);

// The session token the main page carries: the one quoted run of 48 lowercase hex digits, or "".
std::string token_from_page(const std::string& html);

// A client connection that a test holds open and feeds at its own pace, to see what the server does
// with a client that is slow, silent or gone.
class RawClient {
 public:
  explicit RawClient(uint16_t port);              // connects to 127.0.0.1:port; see connected()
  RawClient(std::string_view ipv4, uint16_t port);  // to `ipv4` (dotted decimal):port
  // The same from the local address `from_ipv4` (a peer of its own to the server).
  RawClient(std::string_view ipv4, uint16_t port, std::string_view from_ipv4);
  ~RawClient();                       // an ordinary close
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the server has closed or reset the connection.
  bool send(std::string_view bytes);
  // Reads until the server closes the connection or `limit` passes; true when it closed. What
  // arrived meanwhile is kept in received().
  bool wait_closed(std::chrono::milliseconds limit);
  // True when the server has closed the connection by now (what arrived is kept in received()).
  bool closed_now() { return wait_closed(std::chrono::milliseconds(0)); }
  // Reads one whole reply within `limit`; status 0 when none came.
  HttpReply read_reply(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything received so far that read_reply() has not taken.
  const std::string& received() const { return received_; }
  // Ends the connection with a reset, so no TIME_WAIT is left behind on either side.
  void reset();

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::string received_;
};

}  // namespace corvana::testing
