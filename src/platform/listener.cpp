/*
 * Takes an acceptor through open, options, bind and listen, each step running only if the one
 * before succeeded.
 */
#include "platform/listener.h"

namespace corvana::platform {

boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                    const boost::asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) detail::set_listener_options(acceptor, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code keeps ec holding the failure that is returned.
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace corvana::platform
