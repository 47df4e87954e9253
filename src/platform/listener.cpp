#include "platform/listener.h"

#include <boost/asio/socket_base.hpp>

namespace corvana::platform {

namespace {

// Linux refuses a bind over connections in TIME_WAIT unless SO_REUSEADDR is set, and still refuses
// a port another socket listens on. On Windows the same option would let the bind share a port
// another socket listens on, and a bind over TIME_WAIT needs nothing.
#if defined(_WIN32)
constexpr bool kReuseAddress = false;
#else
constexpr bool kReuseAddress = true;
#endif

}  // namespace

boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                    const boost::asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && kReuseAddress) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace corvana::platform
