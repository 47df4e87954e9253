// Free loopback ports for engine servers.
#pragma once

#include <cstdint>
#include <string>

#include <boost/system/result.hpp>

namespace corvana::platform {

enum class FreePortStep {
  bind,           // binding 127.0.0.1:0 failed
  local_address,  // the bound address could not be read
};

struct FreePortError {
  FreePortStep step;
  std::string text;  // operating-system description, e.g. "Too many open files (os error 24)"
};

// Binds a TCP listener to 127.0.0.1 with port 0, reads the port the system gave it and closes the
// listener again. The port is not reserved: another program may take it before the engine binds
// it, which is why engine starts check who owns the listener afterwards (socket_owner.h).
// Thread-safe.
[[nodiscard]] boost::system::result<std::uint16_t, FreePortError> free_loopback_port();

}  // namespace corvana::platform
