// Who listens on a loopback port: lets an engine start make sure that the server answering on its
// port is the child it started, not another local program that took the port first.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

#include "runtime/result.h"

namespace corvana::platform {

// True when at least one TCP socket listens for connections to 127.0.0.1:port and every such
// socket (bound to 127.0.0.1, ::ffff:127.0.0.1, 0.0.0.0 or ::) is held open by the process `pid`
// itself. A listener that shares the port with SO_REUSEPORT from another program therefore makes the
// answer false, and so does one held only by another process, a child of `pid` included.
// Linux reads the kernel's TCP tables (/proc/net/tcp, /proc/net/tcp6) and the descriptors of that one
// process (/proc/<pid>/fd), nothing else; Windows reads the listening sockets with their owning
// process ids (GetExtendedTcpTable, IPv4 and IPv6). An error when a table cannot be read. Thread-safe.
[[nodiscard]] Result<bool> owns_loopback_listener(int pid, std::uint16_t port);

namespace detail {
// Linux: the socket inodes of a /proc/net/tcp or /proc/net/tcp6 text that are in the LISTEN state on
// `port` and accept connections to 127.0.0.1. Malformed lines are skipped.
[[nodiscard]] std::set<std::uint64_t> loopback_listener_inodes(std::string_view table, std::uint16_t port);
}  // namespace detail

}  // namespace corvana::platform
