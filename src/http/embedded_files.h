// Serving files compiled into the program: both servers use these, the loopback server for its pages,
// the LAN viewer's server for the viewer page and the style sheet they share. Which files there are is
// the caller's: the lookup is handed in (the loopback server's embedded_web.h has the program's own).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"

namespace corvana::server {

// The bytes of an embedded file by its name relative to web/ ("index.html"), or nullopt.
// Must be callable from any thread; the returned text must outlive the program's serving.
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// 500 for an embedded file that is not there: every file of web/ is compiled in, so a missing one is a
// broken build, not a request fault.
Response missing_asset(std::string_view name);

// The placeholder of a page's script nonce.
inline constexpr std::string_view kNoncePlaceholder = "__CSP_NONCE__";

// `text` with every occurrence of `from` replaced by `to`, scanning left to right (replacements are not
// scanned again).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// 200 with exactly a content type and "no-store", body unchanged.
Response static_reply(std::string_view content_type, std::string_view body);

// GET /styles.css: no check of any kind; the same reply on the loopback and the LAN server.
boost::asio::awaitable<Response> handle_styles_css(Request req, AssetLookup assets);

}  // namespace corvana::server
