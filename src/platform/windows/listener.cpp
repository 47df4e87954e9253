#include "platform/listener.h"

#include <boost/asio/detail/socket_option.hpp>

#include "platform/windows/winsock.h"

namespace corvana::platform::detail {

// Windows lets a socket that sets SO_REUSEADDR bind a port another socket listens on, and the
// connections then go to either. SO_EXCLUSIVEADDRUSE refuses every other bind to the port while this
// socket holds it, with or without that option. A bind over connections in TIME_WAIT needs nothing
// here.
void set_listener_options(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
}

}  // namespace corvana::platform::detail
