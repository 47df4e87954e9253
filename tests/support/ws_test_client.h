// A blocking WebSocket client for tests: a page's socket to a loopback server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace corvana::testing {

class WsTestClient {
 public:
  // Connects to 127.0.0.1:`port` and upgrades `target` with the Host "127.0.0.1:8776" and, when not
  // empty, `origin` as the Origin. Throws when the upgrade fails.
  WsTestClient(uint16_t port, const std::string& target, const std::string& origin = {});
  ~WsTestClient();  // resets the connection (see reset())
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // The next message's text; throws when the connection ends.
  std::string read();
  // Whether the message read last was a text message.
  bool got_text() const;
  void write_binary(const std::string& bytes);
  void write_text(const std::string& text);
  // Ends the connection with a Close frame, as a page that closes its socket does.
  void close();
  // Drops the connection with a reset, as a closed browser tab may: nothing waits on either side
  // (no TIME_WAIT holds the server's port) and unread data is discarded.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvana::testing
