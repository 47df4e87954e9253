// Listening sockets of the program's servers (the page on loopback, the LAN share).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace corvana::platform {

// Opens `acceptor` for `endpoint`, binds it and listens, or leaves it closed and returns the
// system's error. The listener takes a port back at once while connections of an earlier
// listener still linger in TIME_WAIT, never shares a port that another socket listens on, so a port
// in use is always reported as such, and lets no other socket bind its port while it listens. On
// Linux that is SO_REUSEADDR (which still refuses a port that is listened on); on Windows that option
// would let the bind join a port another program listens on, and SO_EXCLUSIVEADDRUSE keeps other
// programs off ours.
[[nodiscard]] boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                                  const boost::asio::ip::tcp::endpoint& endpoint);

namespace detail {
// The socket options listen_on sets between opening and binding, each system's own.
void set_listener_options(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);
}  // namespace detail

}  // namespace corvana::platform
