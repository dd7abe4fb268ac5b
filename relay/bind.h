// The listener primitives of the proxy server: bind the browser port and
// accept browser connections. IPv4 only.
#ifndef MURK_RELAY_BIND_H
#define MURK_RELAY_BIND_H

#include <sys/socket.h>

#include <cstdint>
#include <string>

// Pending connections the kernel queues for the accept loop. A queue of 5
// overflowed under 50 busy browsers: the kernel then drops their handshakes
// and each waits out a retransmission (200 ms to seconds), which cost a third
// of the request rate on loopback. The system's maximum absorbs such bursts.
constexpr int listen_backlog = SOMAXCONN;

// A listening socket on address (null or empty: every address) and port, with
// SO_REUSEADDR; or -1 with errno (EINVAL when the address does not resolve or
// the port is outside 1..65535). The socket is closed on every failure.
int bind_port(const char* address, int port);

// Accepts one connection, repeating on EINTR, and sets TCP_NODELAY on it.
// Returns the socket with the peer's address as dotted text and in host byte
// order, or -1 with errno.
int accept_connection(int listen_socket, std::string* peer_text,
                      uint32_t* peer_addr);

#endif  // MURK_RELAY_BIND_H
