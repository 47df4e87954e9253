// A small HTTP/1.1 client for the engine servers on loopback.
//
// One request per connection to 127.0.0.1 (engines change port on every restart, so nothing is
// pooled), never through a proxy (the proxy variables of the environment are not read). The whole
// exchange, from connecting to the last byte of the body, has one time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

namespace corvana::rt {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", ...
  std::uint16_t port = 0;      // on 127.0.0.1
  std::string target = "/";    // path and query, e.g. "/v1/chat/completions"
  // Sent as given, after Host. Content-Length is added from `body` for every method but GET/HEAD
  // with an empty body; do not give it here.
  std::vector<HttpHeader> headers;
  std::string body;  // sent byte for byte (a multipart body is built by the caller)
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<HttpHeader> headers;  // as received, in order
  std::string body;
  // The first header of that name, compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpStage {
  send,  // no response head: connect refused, reset, time-out or malformed head
  body,  // the status line and headers arrived, the body could not be read (time-out, cap, reset)
};

struct HttpError {
  HttpStage stage;
  unsigned status = 0;  // the status received, for HttpStage::body
  std::string text;     // e.g. "error sending request for url (http://127.0.0.1:8080/health): connection refused"
};

struct HttpClientOptions {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);  // whole request
  std::size_t body_limit = 16 * 1024 * 1024;                              // reply body cap in bytes
};

// Stateless apart from its options: copy it freely; `send` may run from many coroutines at once.
class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(HttpClientOptions options) : options_(options) {}

  [[nodiscard]] const HttpClientOptions& options() const { return options_; }

  // Sends one request and reads the whole reply. Runs on the caller's executor; supports
  // per-operation cancellation (the connection is closed).
  [[nodiscard]] boost::asio::awaitable<boost::system::result<HttpResponse, HttpError>> send(HttpRequest request) const;

 private:
  HttpClientOptions options_{};
};

// True when a GET of `target` on 127.0.0.1:port gets a 2xx reply, read whole, within the client's
// limits; false on any failure. An engine's health check.
[[nodiscard]] boost::asio::awaitable<bool> answers_2xx(const HttpClient& client, std::uint16_t port, std::string target,
                                                      std::vector<HttpHeader> headers = {});

// The standard reason phrase of a status code, "<unknown status code>" for codes without one.
[[nodiscard]] std::string_view http_reason(unsigned status);

}  // namespace corvana::rt
