#include "app/app_state.h"
#include "server/router.h"
#include "server/session_routes.h"

namespace corvana::server {

std::shared_ptr<const Router> build_local_router(std::shared_ptr<app::AppState> state) {
  auto router = std::make_shared<Router>();
  (void)state;
  // Routes in their fixed order: pages, WebSockets, then the API.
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
  return router;
}

}  // namespace corvana::server
