/*
 * Picks a free loopback TCP port by letting the system choose one and reading back its number. The
 * socket is local to the function, so the port is not reserved for the caller.
 */
#include "platform/ports.h"

#include "platform/os_error.h"
#include "platform/windows/winsock.h"

namespace corvana::platform {

boost::system::result<std::uint16_t, FreePortError> free_loopback_port() {
  win32::WinsockScope winsock;
  if (!winsock.ok()) return FreePortError{FreePortStep::bind, os_error_text(::WSAGetLastError())};
  win32::Socket sock = win32::open_socket(SOCK_STREAM, IPPROTO_TCP);
  if (!sock.valid()) return FreePortError{FreePortStep::bind, os_error_text(::WSAGetLastError())};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 asks bind to assign an unused port.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.get(), 1) != 0) {
    return FreePortError{FreePortStep::bind, os_error_text(::WSAGetLastError())};
  }
  sockaddr_in bound{};
  int len = sizeof bound;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return FreePortError{FreePortStep::local_address, os_error_text(::WSAGetLastError())};
  }
  // The port is in network byte order: 50000 is stored as C3 50, which a little-endian read would
  // take for 20675.
  return ntohs(bound.sin_port);
}

}  // namespace corvana::platform
