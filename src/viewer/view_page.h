// GET /view: the viewer page a phone opens from the share link, on the loopback server and on the
// share's LAN server alike.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/http.h"
#include "http/embedded_files.h"

namespace corvana::viewer {

// No check of any kind (the page itself asks for the PIN): the embedded viewer.html with a fresh
// script nonce in place of every "__CSP_NONCE__", as a page reply with the security headers.
boost::asio::awaitable<server::Response> handle_view(server::Request req, server::AssetLookup assets);

}  // namespace corvana::viewer
