#include "platform/socket_owner.h"

#include "platform/windows/not_built.h"

namespace corvana::platform {

// Not built for Windows yet (the TCP table's owning processes).
Result<bool> owns_loopback_listener(int, std::uint16_t) { return make_error(win32::kNotBuilt); }

}  // namespace corvana::platform
