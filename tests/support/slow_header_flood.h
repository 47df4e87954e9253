// Clients that hold a server's places the way a hostile device on the network can: each connects, sends
// the first byte of a request header at once and one more byte every `pace`, so its header never ends
// within the server's deadline, and opens a new connection the moment the server cuts it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace corvana::testing {

class SlowHeaderFlood {
 public:
  // `clients` connections from the local address `from_ipv4` to `to_ipv4`:`port`, on a thread of their
  // own. The process must be allowed that many more open files.
  SlowHeaderFlood(std::string to_ipv4, uint16_t port, std::string from_ipv4, std::size_t clients,
                  std::chrono::milliseconds pace = std::chrono::seconds(2));
  ~SlowHeaderFlood();  // closes every connection
  SlowHeaderFlood(const SlowHeaderFlood&) = delete;
  SlowHeaderFlood& operator=(const SlowHeaderFlood&) = delete;

  // Waits until every client has connected at least once; false when `limit` passed first.
  bool wait_connected(std::chrono::milliseconds limit) const;
  // How many connections the server has cut so far (each one reopened).
  long cuts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Raises this process's limit of open files to the most it may have (a flood needs two descriptors per
// client in an in-process server's test). Returns the limit now in force.
std::size_t raise_open_file_limit();

}  // namespace corvana::testing
