#include "platform/socket_owner.h"

#include <algorithm>

namespace corvana::platform::detail {

bool listeners_owned_by(std::span<const ListenerRow> rows, std::uint32_t pid, std::uint16_t port) {
  if (pid == 0) return false;  // no process has the id 0
  // A table that shows only 0 names no owner for anything.
  const bool names_owners = std::any_of(rows.begin(), rows.end(), [](const ListenerRow& r) { return r.owner != 0; });
  bool found = false;
  for (const ListenerRow& r : rows) {
    if (r.port != port || !r.accepts_loopback) continue;
    found = true;
    if (names_owners && r.owner != pid) return false;
  }
  return found;
}

}  // namespace corvana::platform::detail
