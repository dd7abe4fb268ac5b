// Binding the browser port and accepting browser connections.
#include "relay/bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "relay/conn.h"

int bind_port(const char* address, int port) {
  // htons would silently wrap a larger port onto another one.
  if (port < 1 || port > 65535) {
    errno = EINVAL;
    return -1;
  }
  const uint32_t resolved = resolve_host(address);
  if (resolved == resolve_failed) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = resolved;

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    close_socket(fd);
    errno = err;
    return -1;
  }
  int listened;
  do {
    listened = listen(fd, listen_backlog);
  } while (listened != 0 && errno == EINTR);
  if (listened != 0) {
    const int err = errno;
    close_socket(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int accept_connection(int listen_socket, std::string* peer_text,
                      uint32_t* peer_addr) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int fd;
  do {
    length = sizeof peer;
    fd = accept(listen_socket, reinterpret_cast<sockaddr*>(&peer), &length);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Without it a small write behind one not yet acknowledged waits for the
  // browser's delayed acknowledgement: about 40 ms per answer, measured with
  // a browser making request after request. conn.cc sets it server-side.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  *peer_text = text;
  *peer_addr = ntohl(peer.sin_addr.s_addr);
  return fd;
}
