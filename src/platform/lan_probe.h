// The machine's address on the local network, found the way the system's routing would pick it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvana::platform {

// The local IPv4 address (dotted decimal, no port) that the system would send from to reach
// `ipv4`:`port`: a UDP socket bound to 0.0.0.0:0 is connected there, which only makes the system
// choose the route and the interface; no packet leaves. nullopt when the socket cannot be opened or
// bound, the connect fails (no route), or the local address cannot be read. Thread-safe; blocks only
// for the few system calls.
[[nodiscard]] std::optional<std::string> local_ipv4_toward(std::string_view ipv4, std::uint16_t port);

}  // namespace corvana::platform
