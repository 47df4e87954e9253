#include "server/page_routes.h"

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "runtime/json_writer.h"
#include "server/guards.h"
#include "web/assets.h"

namespace corvana::server {
namespace {

// 200 with exactly a content type and "no-store", body unchanged.
Response static_reply(std::string_view content_type, std::string_view body) {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.body().assign(body.data(), body.size());
  res.prepare_payload();
  return res;
}

}  // namespace

Response missing_asset(std::string_view name) {
  return text_reply(http::status::internal_server_error, "embedded file missing: " + std::string(name));
}

AssetLookup embedded_assets() {
  return [](std::string_view name) { return web::asset(name); };
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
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

boost::asio::awaitable<Response> handle_index(std::shared_ptr<app::AppState> state, Request req, AssetLookup assets) {
  if (auto refusal = host_guard(req)) co_return std::move(*refusal);
  auto page = assets("index.html");
  if (!page) co_return missing_asset("index.html");
  const std::string nonce = csp_nonce();
  // The token goes in first, so a token can never be mistaken for the nonce placeholder.
  std::string html = replace_all(*page, kTokenPlaceholder, state->session_token);
  html = replace_all(html, kNoncePlaceholder, nonce);
  co_return page_reply(std::move(html), nonce);
}

boost::asio::awaitable<Response> handle_demo(Request req, AssetLookup assets) {
  if (auto refusal = host_guard(req)) co_return std::move(*refusal);
  auto page = assets("demo.html");
  if (!page) co_return missing_asset("demo.html");
  const std::string nonce = csp_nonce();
  std::string html = replace_all(*page, kLocalPagePrefix, "/");
  html = replace_all(html, kNoncePlaceholder, nonce);
  co_return page_reply(std::move(html), nonce);
}

boost::asio::awaitable<Response> handle_app_js(Request req, AssetLookup assets) {
  if (auto refusal = host_guard(req)) co_return std::move(*refusal);
  auto script = assets("app.js");
  if (!script) co_return missing_asset("app.js");
  co_return static_reply("application/javascript; charset=utf-8", *script);
}

boost::asio::awaitable<Response> handle_styles_css(Request req, AssetLookup assets) {
  (void)req;
  auto sheet = assets("styles.css");
  if (!sheet) co_return missing_asset("styles.css");
  co_return static_reply("text/css; charset=utf-8", *sheet);
}

boost::asio::awaitable<Response> handle_app_info(Request req) {
  (void)req;
  nlohmann::json info = {{"app", "CorvanaV3"}, {"version", std::string(app::kAppVersion)}};
  co_return json_reply(http::status::ok, json::to_text(info));
}

}  // namespace corvana::server
