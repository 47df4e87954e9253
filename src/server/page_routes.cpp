/*
 * Serves the embedded page files and the application's identity. The page handlers check the host,
 * fetch a file through the lookup, answer with missing_asset when it is not there, and fill the
 * placeholders in a copy of the text, so the embedded original stays unchanged for the next
 * request.
 */
#include "server/page_routes.h"

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "runtime/json_writer.h"
#include "http/guards.h"

namespace corvana::server {

boost::asio::awaitable<Response> handle_index(std::shared_ptr<app::AppState> state, Request req, AssetLookup assets) {
  if (auto refusal = host_guard(req)) co_return std::move(*refusal);
  auto page = assets("index.html");
  if (!page) co_return missing_asset("index.html");
  const std::string nonce = csp_nonce();
  // The token goes in first, so a token can never be mistaken for the nonce placeholder.
  std::string html = replace_all(*page, kTokenPlaceholder, state->session_token);
  // The page text and page_reply must get the same nonce, so it is drawn once per request and kept
  // in a local.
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

boost::asio::awaitable<Response> handle_app_info(Request req) {
  (void)req;
  nlohmann::json info = {{"app", "CorvanaV3"}, {"version", std::string(app::kAppVersion)}};
  co_return json_reply(http::status::ok, json::to_text(info));
}

}  // namespace corvana::server
