// The embedded front end: main page, demo page, script, and the application-identity route (the style
// sheet's route, which the LAN server shares, is in embedded_files.h).
//
// The texts come from an asset lookup (the files of web/ compiled into the program by default); the pages
// get their placeholders filled per request: the session token and a fresh script nonce. No handler keeps
// state or takes a lock; all may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/embedded_files.h"
#include "http/http.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::server {

// The main page's token placeholder and the absolute local prefix the demo page links with.
inline constexpr std::string_view kTokenPlaceholder = "__CORVANA_TOKEN__";
inline constexpr std::string_view kLocalPagePrefix = "http://127.0.0.1:8776/";

// GET /: host_guard; the main page with the session token, then a fresh nonce, put in; page reply.
boost::asio::awaitable<Response> handle_index(std::shared_ptr<app::AppState> state, Request req, AssetLookup assets);

// GET /demo: host_guard; the demo page with its local links made relative and a fresh nonce; page reply.
boost::asio::awaitable<Response> handle_demo(Request req, AssetLookup assets);

// GET /app.js: host_guard; the script, unchanged, with only content-type and cache-control.
boost::asio::awaitable<Response> handle_app_js(Request req, AssetLookup assets);

// GET /api/app-info: no check; {"app":"CorvanaV3","version":"3.2.0"}.
boost::asio::awaitable<Response> handle_app_info(Request req);

}  // namespace corvana::server
