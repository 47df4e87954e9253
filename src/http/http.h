// Requests, replies and body readers shared by every route of the loopback and LAN servers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "runtime/json_reader.h"

namespace corvana::server {

namespace http = boost::beast::http;

using Response = http::response<http::string_body>;

// Largest JSON request body a route takes.
inline constexpr size_t kJsonBodyLimit = 2'097'152;

struct Request {
  http::request<http::string_body> msg;
  std::string path;   // the target up to '?'
  std::string query;  // the raw text after '?', empty when there is none

  // The first value of a header (names match without regard to case), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Splits a target into path and raw query.
void split_target(std::string_view target, std::string& path, std::string& query);

Response text_reply(http::status status, std::string text);     // text/plain; charset=utf-8
Response json_reply(http::status status, std::string json_text);  // application/json
Response api_error(http::status status, std::string_view message);  // {"error": message}
Response ok_reply();                                               // {"ok":true}

// The text of the 400 that a request with more than one Host header gets from the server itself.
inline constexpr std::string_view kDuplicateHost = "More than one Host header";

// The refusals of a JSON body that the framework answers before a route's own work.
Response unsupported_media_type();             // 415
Response body_too_large();                     // 413
Response body_unreadable(std::string_view why);  // 400 "Failed to buffer the request body: {}"

// True when a Content-Type names JSON: application/json or application/<x>+json, parameters allowed.
bool is_json_content_type(std::string_view value);

// Turns a reader fault into the framework's refusal (400 syntax, 422 data).
Response json_body_refusal(const json::Fault& fault);

// Reads the whole body as one T with `read`; nullopt on success, else the refusal to answer.
template <class T>
std::optional<Response> read_json_body(const Request& req, T& out, bool (*read)(json::Reader&, T&),
                                       json::After after) {
  auto parsed = json::parse<T>(req.msg.body(), read, after);
  if (!parsed) return json_body_refusal(parsed.error());
  out = std::move(*parsed);
  return std::nullopt;
}

// Form-encoded query pairs (percent escapes and '+' decoded) restricted to `keys`; other keys are ignored.
// Malformed escapes are kept as written; invalid UTF-8 becomes U+FFFD. A key of `keys` given twice gives the
// refusal 400 "Failed to deserialize query string: duplicate field `{}`".
using QueryMap = std::map<std::string, std::string, std::less<>>;
std::optional<Response> parse_query(std::string_view query, std::initializer_list<std::string_view> keys,
                                    QueryMap& out);

}  // namespace corvana::server
