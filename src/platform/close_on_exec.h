// Descriptors that no child process may inherit.
//
// Every socket and file this program opens is close-on-exec, flagged atomically as it is opened, so
// that a child started by any thread at any moment receives none of them. The sockets Asio opens
// (acceptors, accepted connections, client sockets) get the flag at the root: Asio calls socket()
// and accept() on Linux without it and has no option for it, so the link routes every socket() and
// accept() call of the program's own code through socket_wrap.cpp. Libraries that open sockets of
// their own inside a shared library, and let the caller open them instead (libcurl), use
// open_socket().
#pragma once

namespace corvana::platform {

// A new socket as socket(2) opens it, close-on-exec: -1 on failure, with errno set. For libcurl's
// CURLOPT_OPENSOCKETFUNCTION. Thread-safe.
[[nodiscard]] int open_socket(int family, int type, int protocol);

}  // namespace corvana::platform
