#include "platform/process_watchdog.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ports.h"
#include "support/start_child.h"
#include "support/test_files.h"

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;

// Listens on 127.0.0.1:port, says "listening" and waits until killed.
[[noreturn]] void listen_and_wait(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  std::printf("%s\n", ok ? "listening" : "bind failed");
  std::fflush(stdout);
  for (;;) ::pause();
}

// Helper modes of this test binary, chosen by CORVANA_WATCHDOG_HELPER when started as a child:
// "listen" listens on CORVANA_HELPER_PORT itself; "child-listens" leaves that to a child of its own
// (in its process group) and only waits.
const int kHelper = [] {
  const char* mode = std::getenv("CORVANA_WATCHDOG_HELPER");
  const char* port = std::getenv("CORVANA_HELPER_PORT");
  if (!mode || !port) return 0;
  const auto p = static_cast<std::uint16_t>(std::atoi(port));
  if (std::string(mode) == "listen") listen_and_wait(p);
  if (::fork() == 0) listen_and_wait(p);
  for (;;) ::pause();
}();

TEST(ChildServesPort, OnlyAListenerTheChildHoldsItselfCounts) {
  struct Case {
    const char* mode;
    bool serves;
  } cases[] = {
      {"listen", true},
      // A server the child started is not the child: the port check reads the child's own
      // descriptors only, never every process's status to find the group's members.
      {"child-listens", false},
  };
  const fs::path log = fs::temp_directory_path() / ("corvana_watchdog_" + std::to_string(::getpid()) + ".log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto port = free_loopback_port();
    ASSERT_TRUE(port.has_value());
    SpawnOptions o;
    o.program = "/proc/self/exe";
    o.env = {{"CORVANA_WATCHDOG_HELPER", c.mode}, {"CORVANA_HELPER_PORT", std::to_string(*port)}};
    o.log_path = log;
    auto child = testing::start_child(o);
    ASSERT_TRUE(child.has_value()) << child.error().text;
    for (int i = 0; i < 5000 && test_files::read_file(log).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(test_files::read_file(log), "listening\n");
    EXPECT_EQ(child_serves_port(*child, *port), c.serves);
  }
  fs::remove(log);
}

}  // namespace
}  // namespace corvana::platform
