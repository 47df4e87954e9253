#include "platform/listener.h"

#include <boost/asio/socket_base.hpp>

namespace corvana::platform::detail {

// Linux refuses a bind over connections in TIME_WAIT unless SO_REUSEADDR is set, and with it still
// refuses a port that another socket listens on.
void set_listener_options(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace corvana::platform::detail
