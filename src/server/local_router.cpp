#include "app/app_state.h"
#include "server/router.h"

namespace corvana::server {

std::shared_ptr<const Router> build_local_router(std::shared_ptr<app::AppState> state) {
  auto router = std::make_shared<Router>();
  (void)state;
  // Routes in their fixed order: pages, WebSockets, then the API.
  return router;
}

}  // namespace corvana::server
