// Sockets and outbound connections.
#include "relay/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "filters/acl.h"
#include "relay/limits.h"
#include "request/gateways.h"
#include "request/log.h"
#include "request/parsers.h"

// Moves bytes over TCP sockets, resolves host names and opens outbound connections. connect_direct
// picks host and port; connect_to then resolves the host, asks the access list about the resulting
// address and only after that creates a socket, with finish_connect waiting when connect itself
// returned early. A piece_pipe carries data between two sockets by alternating fill and drain,
// without read_socket or write_socket. Failures are reported through errno, so connect_to saves it
// around close_socket.
int read_socket(int socket, char* buffer, int size) {
  if (size <= 0) return 0;
  return static_cast<int>(recv(socket, buffer, static_cast<size_t>(size), 0));
}

int write_socket(int socket, const char* bytes, int length) {
  if (length <= 0) return 0;
  if (debug_on(debug_socket_copy)) {
    // Copied before the send, so the log shows all length bytes even when the kernel accepts
    // fewer.
    log_write(std::string_view(bytes, static_cast<size_t>(length)));
  }
  return static_cast<int>(
      send(socket, bytes, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int write_socket_parts(int socket, std::string_view first, std::string_view second) {
  if (second.empty()) return write_socket(socket, first.data(), static_cast<int>(first.size()));
  if (debug_on(debug_socket_copy)) {
    log_write(first);
    log_write(second);
  }
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  return static_cast<int>(sendmsg(socket, &message, MSG_NOSIGNAL));
}

int iob_receive(int socket, connection_state* csp, int size, bool waiting) {
  if (size <= 0) return 0;
  iob& in = csp->iob;
  // The buffer always starts with unread data: consumed lines go now.
  in.buffer.erase(0, in.cur);
  in.cur = 0;
  const size_t before = in.buffer.size();
  in.buffer.resize(before + static_cast<size_t>(size));
  const ssize_t n = recv(socket, in.buffer.data() + before, static_cast<size_t>(size),
                         waiting ? 0 : MSG_DONTWAIT);
  const int err = errno;
  in.buffer.resize(before + static_cast<size_t>(n > 0 ? n : 0));
  errno = err;
  return static_cast<int>(n);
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

using connect_clock = std::chrono::steady_clock;

static_assert(1 + connect_attempts_open_max <= descriptors_per_connection,
              "the browser's socket and the open attempts fit a connection's descriptors");

// The socket address of address at port, and its length.
socklen_t socket_address(const net_address& address, int port, sockaddr_storage* out) {
  *out = sockaddr_storage{};
  if (address.ipv6) {
    auto* target = reinterpret_cast<sockaddr_in6*>(out);
    target->sin6_family = AF_INET6;
    target->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(target->sin6_addr.s6_addr, address.bytes, sizeof address.bytes);
    return sizeof *target;
  }
  auto* target = reinterpret_cast<sockaddr_in*>(out);
  target->sin_family = AF_INET;
  target->sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&target->sin_addr.s_addr, address.bytes, sizeof target->sin_addr.s_addr);
  return sizeof *target;
}

// Starts a connect to address:port without waiting: the socket, with
// *connected true when it is connected already, or -1 with errno when the
// attempt failed at once (no route, no IPv6, out of descriptors).
int start_attempt(const net_address& address, int port, bool* connected) {
  sockaddr_storage target;
  const socklen_t length = socket_address(address, port, &target);
  base::unique_fd fd(socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  const int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *connected = connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), length) == 0;
  // An interrupted connect goes on in the background like one in progress.
  if (!*connected && errno != EINPROGRESS && errno != EINTR) return -1;
  return fd.release();
}

// The winner of the attempts, back in blocking mode for the relay.
int connected_socket(base::unique_fd fd) {
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

// The outcome of a finished attempt: 0 when it connected, else its error.
int attempt_error(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

int connect_first(const std::vector<net_address>& addresses, int port, int wait_ms,
                  int attempt_delay_ms) {
  if (addresses.empty()) {
    errno = EINVAL;
    return -1;
  }
  const connect_clock::time_point deadline =
      connect_clock::now() + std::chrono::milliseconds(wait_ms);
  const auto delay = std::chrono::milliseconds(attempt_delay_ms);
  std::array<base::unique_fd, connect_attempts_open_max> open;
  size_t open_count = 0;
  size_t next = 0;
  connect_clock::time_point next_start = connect_clock::now();
  int last_error = ETIMEDOUT;

  for (;;) {
    const connect_clock::time_point now = connect_clock::now();
    if (now >= deadline) break;
    while (next < addresses.size() && open_count < open.size() && now >= next_start) {
      bool connected = false;
      const int fd = start_attempt(addresses[next++], port, &connected);
      if (fd < 0) {
        last_error = errno;
        continue;
      }
      if (connected) return connected_socket(base::unique_fd(fd));
      open[open_count++].reset(fd);
      next_start = now + delay;
    }
    if (open_count == 0) {
      if (next < addresses.size()) continue;
      errno = last_error;
      return -1;
    }

    connect_clock::time_point wake = deadline;
    if (next < addresses.size() && open_count < open.size()) wake = std::min(wake, next_start);
    std::array<pollfd, connect_attempts_open_max> waits{};
    for (size_t i = 0; i < open_count; ++i) waits[i] = {open[i].get(), POLLOUT, 0};
    // Rounded up: a wait cut short would only spin until the moment came.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    const int ready = poll(waits.data(), static_cast<nfds_t>(open_count),
                           static_cast<int>(std::max<long long>(0, wait.count())));
    if (ready < 0 && errno != EINTR) {
      last_error = errno;
      break;
    }
    if (ready <= 0) continue;
    // Writable also means "failed": the outcome is in SO_ERROR.
    for (size_t i = open_count; i-- > 0;) {
      if (waits[i].revents == 0) continue;
      const int error = attempt_error(open[i].get());
      if (error == 0) return connected_socket(std::move(open[i]));
      last_error = error;
      // Closed now, not when the slot is next taken: the attempt after it
      // would otherwise hold a third descriptor for a moment.
      open[i].reset();
      --open_count;
      if (i != open_count) open[i] = std::move(open[open_count]);
      // A failed attempt hands its turn to the next address at once.
      next_start = connect_clock::now();
    }
  }
  errno = connect_clock::now() >= deadline ? ETIMEDOUT : last_error;
  return -1;
}

int connect_to(const char* host, int port, connection_state* csp) {
  // An empty host fails to resolve here: as the any-address it would connect
  // to this machine, which is never what a request without host meant.
  std::vector<net_address> addresses;
  if (resolve_addresses(host, &addresses) != 0) return -1;
  if (port < 1 || port > 65535) {
    errno = ERANGE;
    return -1;
  }

  // Each address is asked for itself: a name may lead to a refused one
  // (this machine's) beside a permitted one, and must not reach it.
  const acl_address source = acl_ipv4_address(csp != nullptr ? csp->client_addr : 0, 0);
  std::erase_if(addresses, [&](const net_address& address) {
    return acl_denies(source, acl_net_address(address, port), csp) != 0;
  });
  if (addresses.empty()) {
    errno = EPERM;
    return -1;
  }
  return connect_first(addresses, port, connect_wait_ms, connect_attempt_delay_ms);
}

int connect_direct(const gateway_entry* gateway, const parsed_request* request,
                   connection_state* csp) {
  if (gateway->forward_host) {
    // The destination the access list sees here is the forward host, not the host named in the
    // request.
    return connect_to(gateway->forward_host->c_str(), gateway->forward_port, csp);
  }
  return connect_to(request->host ? request->host->c_str() : nullptr,
                    request->port, csp);
}

piece_pipe::~piece_pipe() {
  if (read_end_ >= 0) close(read_end_);
  if (write_end_ >= 0) close(write_end_);
}

// Call once per object: a second success would overwrite the ends, and the destructor closes only
// the pair it finds.
bool piece_pipe::open() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end_ = ends[0];
  write_end_ = ends[1];
  return true;
}

// The pipe must be empty on entry: splice waits while it is full, and only drain takes bytes out.
int piece_pipe::fill(int socket, int size) {
  if (size <= 0) return 0;
  ssize_t n;
  do {
    n = splice(socket, nullptr, write_end_, nullptr, static_cast<size_t>(size),
               SPLICE_F_MOVE);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// A socket may take less than asked, so the loop requests the rest: with count 5000 and 3000 moved
// first, the next call asks for 2000.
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
