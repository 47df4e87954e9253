// Listening sockets of the program's servers (the page on loopback, the LAN share).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace corvana::platform {

// Opens `acceptor` for `endpoint`, binds it and listens, or leaves it closed and returns the
// system's error. The listener takes a port back at once while connections of an earlier
// listener still linger in TIME_WAIT, and never shares a port that another socket listens on, so
// a port in use is always reported as such. On Linux that is SO_REUSEADDR; on Windows that option
// would let the bind join a port another program listens on, and the system's own rule already
// lets a listener bind over connections in TIME_WAIT, so no option is set there.
[[nodiscard]] boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                                  const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace corvana::platform
