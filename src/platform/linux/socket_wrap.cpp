// Linked into every program and test of this project (see platform/CMakeLists.txt): the linker's
// --wrap option sends each socket() and accept() call of the code linked in here, Asio's included,
// to these functions, which open the descriptor close-on-exec in the same system call. Setting the
// flag afterwards would leave a moment in which another thread's child could inherit it.
#include <sys/socket.h>

extern "C" {

int __real_socket(int domain, int type, int protocol);

int __wrap_socket(int domain, int type, int protocol) { return __real_socket(domain, type | SOCK_CLOEXEC, protocol); }

int __wrap_accept(int fd, sockaddr* address, socklen_t* length) { return ::accept4(fd, address, length, SOCK_CLOEXEC); }

}  // extern "C"
