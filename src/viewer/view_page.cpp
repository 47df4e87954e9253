/*
 * Serves the embedded viewer page, or the missing-asset reply when the lookup finds none.
 */
#include "viewer/view_page.h"

#include "http/guards.h"

namespace corvana::viewer {

boost::asio::awaitable<server::Response> handle_view(server::Request req, server::AssetLookup assets) {
  (void)req;
  auto page = assets("viewer.html");
  if (!page) co_return server::missing_asset("viewer.html");
  // Markup and reply must share this value, or the browser blocks the page's scripts.
  const std::string nonce = server::csp_nonce();
  co_return server::page_reply(server::replace_all(*page, server::kNoncePlaceholder, nonce), nonce);
}

}  // namespace corvana::viewer
