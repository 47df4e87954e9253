/*
 * Asks the kernel which local IPv4 address a route uses, by giving a datagram socket a peer and
 * reading its own name back. The order is fixed: parse, open, bind, connect, then getsockname.
 * Each failed step returns nullopt, and Fd closes the socket on every way out.
 */
#include "platform/lan_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace corvana::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> local_ipv4_toward(std::string_view ipv4, std::uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  // inet_pton takes dotted decimal only, so a host name or "::1" ends here. The copy supplies the
  // terminating NUL that a string_view may lack.
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &target.sin_addr) != 1) return std::nullopt;

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return std::nullopt;

  // Read only after connect: until then the socket still carries the wildcard address 0.0.0.0.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace corvana::platform
