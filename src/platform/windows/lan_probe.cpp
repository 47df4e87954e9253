/*
 * Finds which local IPv4 address the system would use to reach a given peer, by connecting a UDP
 * socket to it and reading back the socket's own address. A step that fails gives nullopt.
 */
#include "platform/lan_probe.h"

#include <string>

#include "platform/windows/winsock.h"

namespace corvana::platform {

std::optional<std::string> local_ipv4_toward(std::string_view ipv4, std::uint16_t port) {
  win32::WinsockScope winsock;
  if (!winsock.ok()) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy. It
  // takes dotted decimal only, so a host name or an IPv6 address ends here.
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &target.sin_addr) != 1) return std::nullopt;
  win32::Socket sock = win32::open_socket(SOCK_DGRAM, IPPROTO_UDP);
  if (!sock.valid()) return std::nullopt;
  // Binding and connecting a datagram socket only makes the system choose the route and the
  // interface; no packet leaves.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
  sockaddr_in local{};
  int len = sizeof local;
  // Must follow the connect: until then the socket is bound to 0.0.0.0.
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace corvana::platform
