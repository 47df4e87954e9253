// Whether this system's table of listening sockets names their owning processes. Wine's names none:
// there an engine start cannot tell its child from another program that took the port, and the tests
// of that case have nothing to show.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/socket_owner.h"

namespace corvana::testing {

inline bool listener_owners_named() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor ours(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
#ifdef _WIN32
  const int stranger = static_cast<int>(::GetCurrentProcessId()) + 4;
#else
  const int stranger = static_cast<int>(::getpid()) + 1;
#endif
  // Where owners are named, another process never passes for the owner of our listener.
  auto owned = platform::owns_loopback_listener(stranger, ours.local_endpoint().port());
  return owned && !*owned;
}

}  // namespace corvana::testing
