// The listener primitives of the proxy server: bind the browser port, the
// relay door and the unix socket, and accept browser connections from any of
// them. TCP listeners are IPv4 only.
#ifndef MURK_RELAY_BIND_H
#define MURK_RELAY_BIND_H

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "request/door.h"

// Pending connections the kernel queues for the accept loop. A queue of 5
// overflowed under 50 busy browsers: the kernel then drops their handshakes
// and each waits out a retransmission (200 ms to seconds), which cost a third
// of the request rate on loopback. The system's maximum absorbs such bursts.
constexpr int listen_backlog = SOMAXCONN;

// A listening socket on address (null or empty: every address) and port, with
// SO_REUSEADDR; or -1 with errno (EINVAL when the address does not resolve or
// the port is outside 1..65535). The socket is closed on every failure.
int bind_port(const char* address, int port);

// A listening unix socket at path, mode 0600 (only this user may connect).
// A socket file nothing listens on any more (left by a murkgate that ended)
// is replaced. Returns the socket, or -1 with errno: EADDRINUSE when a
// program listens there, EEXIST when the path is not a socket, ENAMETOOLONG
// for a path a socket address cannot hold, else the failed call's.
int bind_unix_socket(const std::string& path);

// One listening socket and the door its connections come through.
struct listener {
  int fd = -1;
  browser_door door = browser_door::murkway_port;
};

// A connection taken from a listener. A unix socket's peer counts as
// 127.0.0.1 (for the access list and the messages).
struct accepted_connection {
  int fd = -1;
  browser_door door = browser_door::murkway_port;
  std::string peer_text;
  uint32_t peer_addr = 0;  // host byte order
};

// Makes the listeners' sockets non-blocking, so that a connection that goes
// away between the wait and the accept cannot hold the accept loop. Call
// once before accept_any.
void prepare_listeners(const std::vector<listener>& listeners);
// Waits until one of listeners has a connection and accepts it, taking the
// listeners in turn so that none starves the others; TCP connections get
// TCP_NODELAY. Returns the socket (also in out->fd), or -1 with errno;
// with wait_ms at 0 or above, -1 with EAGAIN once that long passed without a
// connection. Called by the accept thread only.
int accept_any(const std::vector<listener>& listeners, accepted_connection* out,
               int wait_ms = -1);

// Accepts one connection, repeating on EINTR, and sets TCP_NODELAY on it.
// Returns the socket with the peer's address as dotted text and in host byte
// order, or -1 with errno.
int accept_connection(int listen_socket, std::string* peer_text,
                      uint32_t* peer_addr);

#endif  // MURK_RELAY_BIND_H
