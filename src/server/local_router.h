// The route table of the loopback server.
#pragma once

#include <memory>

#include "http/router.h"
#include "viewer/share_env.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::server {

// Every route of the loopback server, in the table order, each handler holding `state`. The LAN share's
// routes run on `share_env` (the steady clock and the system's random source unless a test gives its own),
// which serve the program's embedded page files unless it names others.
std::shared_ptr<const Router> build_local_router(std::shared_ptr<app::AppState> state,
                                                 viewer::ShareEnv share_env = viewer::default_share_env());

}  // namespace corvana::server
