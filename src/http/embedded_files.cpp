/*
 * Builds whole replies from files held in memory and fills placeholders in their text; a name the
 * lookup does not know becomes a 500 reply.
 */
#include "http/embedded_files.h"

#include <boost/beast/http/field.hpp>

namespace corvana::server {

Response missing_asset(std::string_view name) {
  return text_reply(http::status::internal_server_error, "embedded file missing: " + std::string(name));
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty pattern is found at every position without moving `at` forward, so the loop below
  // would never end.
  if (from.empty()) return std::string(text);
  out.reserve(text.size());
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

Response static_reply(std::string_view content_type, std::string_view body) {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.body().assign(body.data(), body.size());
  // Derives the length header from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  return res;
}

boost::asio::awaitable<Response> handle_styles_css(Request req, AssetLookup assets) {
  (void)req;
  auto sheet = assets("styles.css");
  if (!sheet) co_return missing_asset("styles.css");
  co_return static_reply("text/css; charset=utf-8", *sheet);
}

}  // namespace corvana::server
