/*
 * Finds which local IPv4 address the system would use to reach a given target. Connecting a UDP
 * socket sends no packet; it only makes the kernel choose a route and a source address, which
 * getsockname() then reads back.
 */
#include "platform/lan_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace corvana::platform {
namespace {

// Binds `sock` to 0.0.0.0:0, connects it to `target` and reads the local address the system chose.
std::optional<std::string> local_address_of(int sock, const sockaddr_in& target) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // Fails when there is no route to the target, which ends in nullopt.
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<std::string> local_ipv4_toward(std::string_view ipv4, std::uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  // Only dotted-decimal text passes; a host name or "::1" gives nullopt. The copy supplies the
  // terminating null that inet_pton() needs.
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &target.sin_addr) != 1) return std::nullopt;
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::nullopt;
  auto local = local_address_of(sock, target);
  ::close(sock);
  return local;
}

}  // namespace corvana::platform
