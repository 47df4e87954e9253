/*
 * Breaks requests into the parts that routes and guards compare, and builds the replies they send.
 * Replies pass through one plain-text builder or one JSON builder, which set the content type and
 * length. Functions that can refuse return the finished reply, or nullopt when the caller may go
 * on. Nothing here keeps state between calls.
 */
#include "http/http.h"

#include <boost/beast/http/field.hpp>

#include "runtime/json_writer.h"
#include "runtime/text.h"

namespace corvana::server {
namespace {

// Folds only A to Z, so the result does not depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Percent-decodes one form-encoded component ('+' is a space), then replaces invalid UTF-8 with U+FFFD.
std::string form_decode(std::string_view in) { return rt::utf8_lossy(rt::percent_decode(in, true)); }

}  // namespace

// The view points into msg, so it is valid only while that field stays there unchanged.
std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = msg.find(name);
  if (it == msg.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

void split_target(std::string_view target, std::string& path, std::string& query) {
  // Only the first '?' splits: "/a?b?c" gives "/a" and "b?c". "/a?" and "/a" both leave the query
  // empty.
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    path.assign(target);
    query.clear();
  } else {
    path.assign(target.substr(0, q));
    query.assign(target.substr(q + 1));
  }
}

Response text_reply(http::status status, std::string text) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  // Sets Content-Length from the body, so it has to follow the body assignment.
  res.prepare_payload();
  return res;
}

Response json_reply(http::status status, std::string json_text) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(json_text);
  res.prepare_payload();
  return res;
}

Response api_error(http::status status, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  return json_reply(status, std::move(body));
}

Response ok_reply() { return json_reply(http::status::ok, R"({"ok":true})"); }

Response unsupported_media_type() {
  return text_reply(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
}

Response body_too_large() {
  return text_reply(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
}

Response body_unreadable(std::string_view why) {
  return text_reply(http::status::bad_request, "Failed to buffer the request body: " + std::string(why));
}

bool is_json_content_type(std::string_view value) {
  // The whole value is checked, so an unreadable byte in a parameter also fails it.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  auto semi = value.find(';');
  // Without a ';' semi is npos and substr takes the whole value. "application/json ;
  // charset=utf-8" is trimmed to "application/json".
  std::string_view essence = trim_ows(value.substr(0, semi));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!ascii_iequals(type, "application") || subtype.empty()) return false;
  for (char c : subtype) {
    if (c == ' ' || c == '\t' || c == '/') return false;
  }
  if (ascii_iequals(subtype, "json")) return true;
  // The size test asks for a name before the suffix: "problem+json" passes, a bare "+json" does
  // not.
  return subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

Response json_body_refusal(const json::Fault& fault) {
  // Here the kind alone picks the status: a data fault gives 422, any other kind 400.
  if (fault.kind == json::FaultKind::data) {
    return text_reply(http::status::unprocessable_entity,
                      "Failed to deserialize the JSON body into the target type: " + fault.text);
  }
  return text_reply(http::status::bad_request, "Failed to parse the request body as JSON: " + fault.text);
}

std::optional<Response> parse_query(std::string_view query, std::initializer_list<std::string_view> keys,
                                    QueryMap& out) {
  // Old entries never survive a call, but after a refusal the map still holds the pairs read
  // before the duplicate.
  out.clear();
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Skips the gaps in "a=1&&b=2" and a leading '&'.
    if (pair.empty()) continue;
    // Splitting comes before decoding, so an escaped %26 or %3D stays part of its key or value.
    // "a=b=c" gives "b=c" for a, and a bare "a" gives an empty value.
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    bool wanted = false;
    // The decoded key is compared, so "%61=1" counts as a.
    for (auto k : keys) wanted = wanted || k == key;
    if (!wanted) continue;
    // Only wanted keys reach this test, so ignored ones may repeat. "a=1&a=1" is refused although
    // the values agree.
    if (out.contains(key)) {
      return text_reply(http::status::bad_request,
                        "Failed to deserialize query string: duplicate field `" + key + "`");
    }
    out.emplace(std::move(key), std::move(value));
  }
  return std::nullopt;
}

}  // namespace corvana::server
