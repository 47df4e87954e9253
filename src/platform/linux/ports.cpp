#include "platform/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace corvana::platform {

boost::system::result<std::uint16_t, FreePortError> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FreePortError{FreePortStep::bind, os_error_text(errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    // Saved first, because close() may overwrite errno. A failed listen() is reported under the
    // bind step as well.
    int e = errno;
    ::close(fd);
    return FreePortError{FreePortStep::bind, os_error_text(e)};
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int e = errno;
    ::close(fd);
    return FreePortError{FreePortStep::local_address, os_error_text(e)};
  }
  ::close(fd);
  return ntohs(bound.sin_port);
}

}  // namespace corvana::platform
