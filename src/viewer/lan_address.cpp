/*
 * Finds the share link's address by asking which local address the system would use toward each
 * target, in order.
 */
#include "viewer/lan_address.h"

#include "platform/lan_probe.h"

namespace corvana::viewer {

std::string probe_lan_ip() {
  for (const auto& target : kLanProbeTargets) {
    auto local = platform::local_ipv4_toward(target.ip, target.port);
    // The failed lookup is tested first because the other tests dereference `local`.
    if (!local || local->starts_with("127.") || *local == "0.0.0.0") continue;
    return std::move(*local);
  }
  return std::string(kNoLanAddress);
}

}  // namespace corvana::viewer
