/*
 * Wraps the compiled-in file lookup as a callable that captures nothing.
 */
#include "server/embedded_web.h"

#include "web/assets.h"

namespace corvana::server {

AssetLookup embedded_assets() {
  return [](std::string_view name) { return web::asset(name); };
}

}  // namespace corvana::server
