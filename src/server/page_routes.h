// The embedded front end: main page, demo page, script, style sheet, and the application-identity route.
//
// The texts come from an asset lookup (the files of web/ compiled into the program by default); the pages
// get their placeholders filled per request: the session token and a fresh script nonce. No handler keeps
// state or takes a lock; all may run concurrently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::server {

// The bytes of an embedded file by its name relative to web/ ("index.html"), or nullopt.
// Must be callable from any thread; the returned text must outlive the program's serving.
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// The lookup of the files compiled into the program.
AssetLookup embedded_assets();

// 500 for an embedded file that is not there: every file of web/ is compiled in, so a missing one is a
// broken build, not a request fault.
Response missing_asset(std::string_view name);

// Placeholders of the pages and the absolute local prefix the demo page links with.
inline constexpr std::string_view kTokenPlaceholder = "__CORVANA_TOKEN__";
inline constexpr std::string_view kNoncePlaceholder = "__CSP_NONCE__";
inline constexpr std::string_view kLocalPagePrefix = "http://127.0.0.1:8776/";

// `text` with every occurrence of `from` replaced by `to`, scanning left to right (replacements are not
// scanned again).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// GET /: host_guard; the main page with the session token, then a fresh nonce, put in; page reply.
boost::asio::awaitable<Response> handle_index(std::shared_ptr<app::AppState> state, Request req, AssetLookup assets);

// GET /demo: host_guard; the demo page with its local links made relative and a fresh nonce; page reply.
boost::asio::awaitable<Response> handle_demo(Request req, AssetLookup assets);

// GET /app.js: host_guard; the script, unchanged, with only content-type and cache-control.
boost::asio::awaitable<Response> handle_app_js(Request req, AssetLookup assets);

// GET /styles.css: no check of any kind (the LAN viewer server mounts it too).
boost::asio::awaitable<Response> handle_styles_css(Request req, AssetLookup assets);

// GET /api/app-info: no check; {"app":"CorvanaV3","version":"3.2.0"}.
boost::asio::awaitable<Response> handle_app_info(Request req);

}  // namespace corvana::server
