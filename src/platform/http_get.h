// One file fetched with GET over HTTP or HTTPS through the system's client, streamed to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/system/result.hpp>

namespace corvana::platform {

struct HttpGetLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  // The transfer is given up when fewer than stall_min_bytes_per_second * stall_window bytes
  // arrived during a whole window (response heads count too).
  std::chrono::milliseconds stall_window{60'000};
  std::uint64_t stall_min_bytes_per_second = 1024;
};

// The head of the final response: after the redirects that were followed and any interim answer.
struct HttpGetHead {
  unsigned status = 0;
  std::optional<std::uint64_t> content_length;  // when the response states its exact length
};

// Takes what the transfer delivers, on the thread that runs http_get. Each call returns nothing to go
// on, or the text of a failure that ends the transfer at once.
class HttpGetReceiver {
 public:
  virtual ~HttpGetReceiver() = default;
  // Called once, before any body bytes, whatever the status.
  virtual std::optional<std::string> on_head(const HttpGetHead& head) = 0;
  // Called for each piece of the body as it arrives.
  virtual std::optional<std::string> on_body(std::span<const char> chunk) = 0;
};

enum class HttpGetStage {
  client,   // the client itself could not be set up
  request,  // no final response head was taken: bad address, connection, TLS, redirects, silence
  body,     // the head was taken; reading the body failed
};

struct HttpGetFailure {
  HttpGetStage stage;
  std::string text;    // the client's own description, or the receiver's text as it gave it
  bool from_receiver;  // the receiver ended the transfer
};

// Sends GET to `url` with the header "User-Agent: {user_agent}" and hands the final response to
// `receiver`. Redirects are followed (at most 10, http and https only, also for the redirects, in
// either direction between them); the client's other defaults apply. The proxy: the one the
// environment names (https_proxy or HTTPS_PROXY for an https address, http_proxy for an http one, as
// libcurl reads them on Linux; HTTPS_PROXY and HTTP_PROXY on Windows, whose variable names ignore case),
// else on Windows the system's proxy settings, automatic configuration included (WinHTTP's automatic
// proxy). No time limit on the whole transfer or on waiting for data, only `limits`. Blocking: run it
// off the runtime's threads. Thread-safe (no shared state).
[[nodiscard]] boost::system::result<void, HttpGetFailure> http_get(const std::string& url,
                                                                   const std::string& user_agent,
                                                                   const HttpGetLimits& limits,
                                                                   HttpGetReceiver& receiver);

// The description of a transfer given up by the stall rule, in the words of the Linux client:
// "Operation too slow. Less than 1024 bytes/sec transferred the last 60 seconds".
[[nodiscard]] std::string stall_text(const HttpGetLimits& limits);

}  // namespace corvana::platform
