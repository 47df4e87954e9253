// Blocking HTTP/1.1 helpers for tests: send exact request bytes to a loopback port, read one reply.
#pragma once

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

}  // namespace corvana::testing
