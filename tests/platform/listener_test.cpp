#include "platform/listener.h"

#include <chrono>
#include <thread>

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <gtest/gtest.h>

namespace corvana::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

// A listener of another program on a port of the system's choosing, opened the way a careless
// program opens one: with SO_REUSEADDR, which on Windows invites others to share the port.
tcp::endpoint listen_elsewhere(tcp::acceptor& other) {
  other.open(tcp::v4());
  other.set_option(asio::socket_base::reuse_address(true));
  other.bind(tcp::endpoint(kLoopback, 0));
  other.listen();
  return other.local_endpoint();
}

TEST(Listener, APortAnotherSocketListensOnIsRefusedAndOursIsLeftClosed) {
  asio::io_context io;
  tcp::acceptor other(io);
  const auto taken = listen_elsewhere(other);

  tcp::acceptor ours(io);
  EXPECT_TRUE(listen_on(ours, taken));
  EXPECT_FALSE(ours.is_open());
}

TEST(Listener, NeverAsksForAPortToBeShared) {
  // On Windows SO_REUSEADDR lets a bind join a port another socket listens on (Wine refuses such a
  // bind all the same, so the option itself is what is checked there).
  asio::io_context io;
  tcp::acceptor ours(io);
  ASSERT_FALSE(listen_on(ours, tcp::endpoint(kLoopback, 0)));
  asio::socket_base::reuse_address reuse;
  ours.get_option(reuse);
#if defined(_WIN32)
  EXPECT_FALSE(reuse.value());
#else
  EXPECT_TRUE(reuse.value());  // Linux still refuses a port that is listened on (test above)
#endif
}

#if defined(_WIN32)
// While we listen, no other program may bind the port, not even one that asks to share it: the
// exclusive-use option, as the system reports it, and a careless program's bind refused.
TEST(Listener, KeepsItsPortToItself) {
  asio::io_context io;
  tcp::acceptor ours(io);
  ASSERT_FALSE(listen_on(ours, tcp::endpoint(kLoopback, 0)));
  asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE> exclusive;
  ours.get_option(exclusive);
  EXPECT_TRUE(exclusive.value());

  tcp::acceptor careless(io);
  careless.open(tcp::v4());
  careless.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  careless.bind(ours.local_endpoint(), ec);
  EXPECT_TRUE(ec);
}
#endif

TEST(Listener, APortIsTakenBackAtOnceWhileItsLastConnectionLingers) {
  asio::io_context io;
  tcp::endpoint where;
  tcp::socket client(io);
  {
    tcp::acceptor first(io);
    ASSERT_FALSE(listen_on(first, tcp::endpoint(kLoopback, 0)));
    where = first.local_endpoint();
    client.connect(where);
    tcp::socket served = first.accept();
    // The server side closes first, so its end of the connection waits in TIME_WAIT.
    served.shutdown(tcp::socket::shutdown_both);
    served.close();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.close();

  tcp::acceptor again(io);
  EXPECT_FALSE(listen_on(again, where));
  EXPECT_TRUE(again.is_open());
}

}  // namespace
}  // namespace corvana::platform
