#include "platform/ports.h"
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "support/start_child.h"

namespace corvana::platform {
namespace {

using testing::start_child;

// A listener on 127.0.0.1:port (0: any free port) held by this test process.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(std::uint16_t want = 0, bool reuse_port = false, in_addr_t addr = htonl(INADDR_LOOPBACK)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(want);
    a.sin_addr.s_addr = addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(FreeLoopbackPort, GivesAPortThatCanBeBoundAgain) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);
  Listener again(*port);
  EXPECT_GE(again.fd, 0);
}

TEST(OwnsLoopbackListener, OnlyTheProcessHoldingTheListenerOwnsIt) {
  Listener mine;
  ASSERT_GE(mine.fd, 0);
  EXPECT_EQ(owns_loopback_listener(::getpid(), mine.port).value(), true);

  // Another process (running, but not listening) does not own it.
  SpawnOptions o;
  o.program = "/usr/bin/sleep";
  o.args = {"60"};
  auto other = start_child(o);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(owns_loopback_listener(other->id(), mine.port).value(), false);

  // Nobody listens on a port that was just released.
  auto free_port = free_loopback_port();
  ASSERT_TRUE(free_port.has_value());
  EXPECT_EQ(owns_loopback_listener(::getpid(), *free_port).value(), false);
}

TEST(OwnsLoopbackListener, AListenerSharedWithAnotherProcessIsNotOwned) {
  Listener first(0, true);
  ASSERT_GE(first.fd, 0);
  EXPECT_EQ(owns_loopback_listener(::getpid(), first.port).value(), true);
  // A wildcard listener also accepts 127.0.0.1:port; it is ours too, so we still own the port.
  Listener wildcard(first.port, true, htonl(INADDR_ANY));
  ASSERT_GE(wildcard.fd, 0);
  EXPECT_EQ(owns_loopback_listener(::getpid(), first.port).value(), true);

  // Another process joins the port with SO_REUSEPORT: connections may now reach it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t other = ::fork();
  if (other == 0) {  // only system calls from here on
    ::close(first.fd);
    ::close(wildcard.fd);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(first.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char ok = (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) ? '1' : '0';
    ssize_t w = ::write(ready[1], &ok, 1);
    (void)w;
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, '1');
  EXPECT_EQ(owns_loopback_listener(::getpid(), first.port).value(), false);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(owns_loopback_listener(::getpid(), first.port).value(), true);
}

// Only the process's own descriptors count: a listener that one of its children holds is not its own
// (and finding the group's members would mean reading every process's status).
TEST(OwnsLoopbackListener, AListenerOfAnotherProcessInTheGroupIsNotTheLeaders) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port.has_value());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t leader = ::fork();
  if (leader == 0) {  // a group leader whose own child listens; only system calls from here on
    ::setpgid(0, 0);
    if (::fork() == 0) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(*port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      char ok = (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) ? '1' : '0';
      ssize_t w = ::write(ready[1], &ok, 1);
      (void)w;
      ::pause();
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  ::setpgid(leader, leader);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, '1');
  EXPECT_EQ(owns_loopback_listener(leader, *port).value(), false);
  ::killpg(leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(LoopbackListenerInodes, ReadsListenersThatAcceptLoopbackFromTheKernelTables) {
  // Columns as the kernel prints them; port 8080 is 1F90.
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0 100 0 0 10 0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1002 1 0 100 0 0 10 0\n"
      "   2: 0101A8C0:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1003 1 0 100 0 0 10 0\n"
      "   3: 0100007F:1F90 0100007F:A000 01 00000000:00000000 00:00000000 00000000     0        0 1004 1 0 100 0 0 10 0\n"
      "   4: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1005 1 0 100 0 0 10 0\n"
      "   5: garbage\n";
  EXPECT_EQ(detail::loopback_listener_inodes(v4, 8080), (std::set<std::uint64_t>{1001, 1002}));
  const char* v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2001 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2002 1 0 100 0 0 10 0\n"
      "   2: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2003 1 0 100 0 0 10 0\n";
  // ::1 (2003) does not accept connections to 127.0.0.1.
  EXPECT_EQ(detail::loopback_listener_inodes(v6, 8080), (std::set<std::uint64_t>{2001, 2002}));
}

}  // namespace
}  // namespace corvana::platform
