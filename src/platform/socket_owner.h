// Who listens on a loopback port: lets an engine start make sure that the server answering on its
// port is the child it started, not another local program that took the port first.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string_view>

#include "runtime/result.h"

namespace corvana::platform {

// True when at least one TCP socket listens for connections to 127.0.0.1:port and every such
// socket (bound to 127.0.0.1, ::ffff:127.0.0.1, 0.0.0.0 or ::) is held open by the process `pid`
// itself. A listener that shares the port with SO_REUSEPORT from another program therefore makes the
// answer false, and so does one held only by another process, a child of `pid` included.
// Linux reads the kernel's TCP tables (/proc/net/tcp, /proc/net/tcp6) and the descriptors of that one
// process (/proc/<pid>/fd), nothing else; Windows reads the listening sockets with their owning
// process ids (GetExtendedTcpTable, IPv4 and IPv6) and decides as detail::listeners_owned_by does.
// An error when a table cannot be read. Thread-safe.
[[nodiscard]] Result<bool> owns_loopback_listener(int pid, std::uint16_t port);

namespace detail {
// Linux: the socket inodes of a /proc/net/tcp or /proc/net/tcp6 text that are in the LISTEN state on
// `port` and accept connections to 127.0.0.1. Malformed lines are skipped.
[[nodiscard]] std::set<std::uint64_t> loopback_listener_inodes(std::string_view table, std::uint16_t port);

// One listening socket as a table of listeners with their owners lists it (Windows).
struct ListenerRow {
  std::uint16_t port = 0;
  bool accepts_loopback = false;  // bound to 127.0.0.1, ::ffff:127.0.0.1, 0.0.0.0 or ::
  std::uint32_t owner = 0;        // the owning process id; 0 where the table names none
};

// The owner decision over the rows of both tables (IPv4 and IPv6): true when at least one row
// listens on `port` for connections to 127.0.0.1 and every such row is owned by `pid`. Owner 0 names
// no process: where the table names an owner for any listener at all, a row without one counts as
// another program's. A table that names none for any listener (Wine's) cannot tell owners apart:
// there, a listener on the port is all that can be checked, and it is taken for `pid`'s.
[[nodiscard]] bool listeners_owned_by(std::span<const ListenerRow> rows, std::uint32_t pid, std::uint16_t port);
}  // namespace detail

}  // namespace corvana::platform
