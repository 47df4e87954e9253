/*
 * Port ownership is looked up only after the exit check, because an ended process's id can be
 * reused by another.
 */
#include "platform/process_watchdog.h"

#include "platform/socket_owner.h"

namespace corvana::platform {

bool child_has_exited(const ChildProcess& child) {
  auto status = child.try_wait();
  return status && status->has_value();
}

bool child_serves_port(const ChildProcess& child, std::uint16_t port) {
  if (child_has_exited(child)) return false;
  auto owned = owns_loopback_listener(child.id(), port);
  return owned && *owned;
}

}  // namespace corvana::platform
