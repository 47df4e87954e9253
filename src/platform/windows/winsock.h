// Winsock for the few plain socket calls of the platform layer.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace corvana::platform::win32 {

// Keeps Winsock started while it lives (the count is the system's: nesting is fine).
class WinsockScope {
 public:
  WinsockScope() {
    WSADATA data{};
    ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockScope() {
    if (ok_) ::WSACleanup();
  }
  WinsockScope(const WinsockScope&) = delete;
  WinsockScope& operator=(const WinsockScope&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// A socket closed on destruction.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] SOCKET get() const { return s_; }
  [[nodiscard]] bool valid() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_;
};

// A socket that no child process inherits.
inline Socket open_socket(int type, int protocol) {
  return Socket(::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

}  // namespace corvana::platform::win32
