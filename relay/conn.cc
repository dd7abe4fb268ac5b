// Sockets and outbound connections.
#include "relay/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "filters/acl.h"
#include "request/gateways.h"
#include "request/log.h"
#include "request/parsers.h"

int read_socket(int socket, char* buffer, int size) {
  if (size <= 0) return 0;
  return static_cast<int>(recv(socket, buffer, static_cast<size_t>(size), 0));
}

int write_socket(int socket, const char* bytes, int length) {
  if (length <= 0) return 0;
  if (debug_on(debug_socket_copy)) {
    log_write(std::string_view(bytes, static_cast<size_t>(length)));
  }
  return static_cast<int>(
      send(socket, bytes, static_cast<size_t>(length), MSG_NOSIGNAL));
}

void close_socket(int socket) {
  if (socket >= 0) close(socket);
}

int iob_flush(int socket, connection_state* csp) {
  iob& in = csp->iob;
  const size_t unread = in.buffer.size() - in.cur;
  if (unread == 0) return 0;
  const int sent = write_socket(socket, in.buffer.data() + in.cur,
                                static_cast<int>(unread));
  in.buffer.clear();
  in.cur = 0;
  return sent;
}

namespace {

// Waits until a connect in progress on socket has finished; 0 when it
// succeeded, else -1 with errno.
int finish_connect(int socket) {
  pollfd p{socket, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&p, 1, connect_wait_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  // Writable also means "failed": the outcome is in SO_ERROR.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace

int connect_to(const char* host, int port, connection_state* csp) {
  // An empty host would resolve to the any-address, which connects to this
  // machine: that is never what a request without host meant.
  if (host == nullptr || host[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  const uint32_t address = resolve_host(host);
  if (address == resolve_failed) return -1;
  if (port < 1 || port > 65535) {
    errno = ERANGE;
    return -1;
  }

  const acl_address source{csp != nullptr ? csp->client_addr : 0, 0, 0};
  const acl_address destination{ntohl(address), 0, port};
  if (acl_denies(source, destination, csp) != 0) {
    errno = EPERM;
    return -1;
  }

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = address;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    // An interrupted connect goes on in the background; repeating the call
    // would only report EALREADY, so it is waited for like one in progress.
    if (errno != EINTR && errno != EINPROGRESS) {
      const int err = errno;
      close_socket(fd);
      errno = err;
      return -1;
    }
    if (finish_connect(fd) != 0) {
      const int err = errno;
      close_socket(fd);
      errno = err;
      return -1;
    }
  }
  return fd;
}

int connect_direct(const gateway_entry* gateway, const parsed_request* request,
                   connection_state* csp) {
  if (gateway->forward_host) {
    return connect_to(gateway->forward_host->c_str(), gateway->forward_port, csp);
  }
  return connect_to(request->host ? request->host->c_str() : nullptr,
                    request->port, csp);
}

piece_pipe::~piece_pipe() {
  if (read_end_ >= 0) close(read_end_);
  if (write_end_ >= 0) close(write_end_);
}

bool piece_pipe::open() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end_ = ends[0];
  write_end_ = ends[1];
  return true;
}

int piece_pipe::fill(int socket, int size) {
  if (size <= 0) return 0;
  ssize_t n;
  do {
    n = splice(socket, nullptr, write_end_, nullptr, static_cast<size_t>(size),
               SPLICE_F_MOVE);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int piece_pipe::drain(int socket, int count) {
  int sent = 0;
  while (sent < count) {
    const ssize_t n = splice(read_end_, nullptr, socket, nullptr,
                             static_cast<size_t>(count - sent), SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<int>(n);
  }
  return sent;
}
