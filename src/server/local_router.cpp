/*
 * Builds the table that maps each method and path of the loopback server to its handler. An entry
 * is a small lambda that holds copies of what the handler needs (the shared state, the asset
 * lookup, the share settings, or nothing), moves the request in and hands back the handler's
 * awaitable. The two WebSocket paths are added as upgrades and also pass the connection on. No
 * access check is made in this table, so a new route must call host_guard or api_guard inside its
 * own handler.
 */
#include "server/local_router.h"

#include "app/app_state.h"
#include "server/audio_routes.h"
#include "server/embedded_web.h"
#include "server/facts_route.h"
#include "server/live_routes.h"
#include "server/page_routes.h"
#include "server/quit_route.h"
#include "server/ready_route.h"
#include "server/session_routes.h"
#include "server/settings_routes.h"
#include "server/shortcut_route.h"
#include "server/translate_route.h"
#include "server/ws_route.h"
#include "viewer/share_switch.h"
#include "viewer/view_page.h"
#include "viewer/viewer_access.h"
#include "viewer/viewer_status.h"
#include "viewer/viewer_ws.h"

namespace corvana::server {

// Takes share_env by value because its asset lookup may be filled in below without touching the
// caller's object. The lambdas share ownership of state, so AppState lives at least as long as the
// returned router.
std::shared_ptr<const Router> build_local_router(std::shared_ptr<app::AppState> state, viewer::ShareEnv share_env) {
  auto router = std::make_shared<Router>();
  // Routes in their fixed order: pages, WebSockets, then the API.
  const AssetLookup assets = embedded_assets();
  // Must run before the lambdas below copy share_env, or their copies would lack a lookup. A
  // lookup given by the caller is kept for the share's routes, while the local pages use the
  // embedded files either way.
  if (!share_env.assets) share_env.assets = assets;
  // The lambda passes copies of state and assets to a coroutine that takes them by value, so a
  // suspended request owns what it uses and does not point back into the lambda.
  router->add(http::verb::get, "/", Body::none,
              [state, assets](Request req) { return handle_index(state, std::move(req), assets); });
  router->add(http::verb::get, "/demo", Body::none,
              [assets](Request req) { return handle_demo(std::move(req), assets); });
  router->add(http::verb::get, "/view", Body::none,
              [assets](Request req) { return viewer::handle_view(std::move(req), assets); });
  router->add(http::verb::get, "/styles.css", Body::none,
              [assets](Request req) { return handle_styles_css(std::move(req), assets); });
  router->add(http::verb::get, "/app.js", Body::none,
              [assets](Request req) { return handle_app_js(std::move(req), assets); });
  // The stream is moved along with the request, so from here on the handler owns the connection
  // and no ordinary response is returned through the table.
  router->add_upgrade("/ws", [state](Request req, boost::beast::tcp_stream stream) {
    return handle_ws(state, std::move(req), std::move(stream));
  });
  router->add_upgrade("/ws/viewer", [state, share_env](Request req, boost::beast::tcp_stream stream) {
    return viewer::handle_viewer_ws(state, share_env, std::move(req), std::move(stream));
  });
  // Captures nothing: the answer is built from constants, and the handler asks for no session
  // token.
  router->add(http::verb::get, "/api/app-info", Body::none, [](Request req) { return handle_app_info(std::move(req)); });
  router->add(http::verb::get, "/api/ready", Body::none,
              [state](Request req) { return handle_ready(state, std::move(req)); });
  router->add(http::verb::get, "/api/devices", Body::none,
              [state](Request req) { return handle_devices(state, std::move(req)); });
  // Body::json makes the server read the body before the handler runs; routes that act without
  // data, such as /api/stop, use Body::none.
  router->add(http::verb::post, "/api/audio-check", Body::json,
              [state](Request req) { return handle_audio_check(state, std::move(req)); });
  router->add(http::verb::post, "/api/start", Body::json,
              [state](Request req) { return handle_start(state, std::move(req)); });
  router->add(http::verb::post, "/api/stop", Body::none,
              [state](Request req) { return handle_stop(state, std::move(req)); });
  router->add(http::verb::post, "/api/language", Body::json,
              [state](Request req) { return handle_language(state, std::move(req)); });
  router->add(http::verb::post, "/api/preferences", Body::json,
              [state](Request req) { return handle_preferences(state, std::move(req)); });
  router->add(http::verb::post, "/api/translate", Body::json,
              [state](Request req) { return handle_translate(state, std::move(req)); });
  // The session's rows, then the transcript export.
  router->add(http::verb::get, "/api/session", Body::none,
              [state](Request req) { return handle_session(state, std::move(req)); });
  router->add(http::verb::post, "/api/session/row", Body::json,
              [state](Request req) { return handle_session_row(state, std::move(req)); });
  router->add(http::verb::post, "/api/session/edit", Body::json,
              [state](Request req) { return handle_session_edit(state, std::move(req)); });
  router->add(http::verb::post, "/api/session/clear", Body::none,
              [state](Request req) { return handle_session_clear(state, std::move(req)); });
  router->add(http::verb::get, "/api/export", Body::none,
              [state](Request req) { return handle_export(state, std::move(req)); });
  router->add(http::verb::post, "/api/validate-facts", Body::json,
              [state](Request req) { return handle_validate_facts(state, std::move(req)); });
  router->add(http::verb::get, "/api/viewer/status", Body::none,
              [state, share_env](Request req) { return viewer::handle_viewer_status(state, share_env, std::move(req)); });
  router->add(http::verb::post, "/api/viewer/toggle", Body::json,
              [state, share_env](Request req) { return viewer::handle_viewer_toggle(state, share_env, std::move(req)); });
  router->add(http::verb::get, "/api/viewer/history", Body::none,
              [state, share_env](Request req) { return viewer::handle_viewer_history(state, share_env, std::move(req)); });
  router->add(http::verb::post, "/api/create-shortcut", Body::none,
              [state](Request req) { return handle_create_shortcut(state, std::move(req)); });
  // Quit needs only the slot, not the whole share_env. It is the same shared slot that the viewer
  // lambdas hold in their copies, so closing it here acts on the share they see.
  router->add(http::verb::post, "/api/quit", Body::none,
              [state, share = share_env.slot](Request req) { return handle_quit(state, share, std::move(req)); });
  return router;
}

}  // namespace corvana::server
