/*
 * Opens sockets close-on-exec atomically, leaving no gap for a concurrent fork.
 */
#include "platform/close_on_exec.h"

#include <sys/socket.h>

namespace corvana::platform {

int open_socket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

}  // namespace corvana::platform
