// Binding the browser port, the relay door and the unix socket, and
// accepting browser connections.
#include "relay/bind.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "relay/conn.h"

// Sets up the relay's listening socket and takes browser connections from it: bind_port yields the
// descriptor that accept_connection is then given. A null or empty address resolves to 0, which is
// the any-address. A failed bind or listen keeps errno across close_socket, since closing may
// overwrite the reason the caller reads.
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
  // Lets a restarted relay bind the port while old connections linger in TIME_WAIT.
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

namespace {

constexpr uint32_t loopback_addr = 0x7f000001;

// Fills addr for path; false (errno ENAMETOOLONG) when it does not fit.
bool unix_address(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when something accepts connections on the unix socket at addr.
bool someone_listens(const sockaddr_un& addr) {
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool answered =
      connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(probe);
  return answered;
}

int fail_with(int fd, int err) {
  if (fd >= 0) close(fd);
  errno = err;
  return -1;
}

}  // namespace

int bind_unix_socket(const std::string& path) {
  sockaddr_un addr;
  if (!unix_address(path, &addr)) return -1;
  struct stat status{};
  if (lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) return fail_with(-1, EEXIST);
    if (someone_listens(addr)) return fail_with(-1, EADDRINUSE);
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The socket file is made with the mode the mask leaves: never for a
  // moment one that others could connect to.
  const mode_t old_mask = umask(0177);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  umask(old_mask);
  if (bound != 0) return fail_with(fd, errno);
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, listen_backlog) != 0) {
    const int err = errno;
    unlink(path.c_str());
    return fail_with(fd, err);
  }
  return fd;
}

void prepare_listeners(const std::vector<listener>& listeners) {
  for (const listener& one : listeners) {
    const int flags = fcntl(one.fd, F_GETFL);
    if (flags >= 0) fcntl(one.fd, F_SETFL, flags | O_NONBLOCK);
  }
}

int accept_any(const std::vector<listener>& listeners, accepted_connection* out,
               int wait_ms) {
  // Where the next round starts, so that a busy listener cannot starve the
  // others. Only the accept thread gets here.
  static size_t next_first = 0;
  std::vector<pollfd> waits(listeners.size());
  for (;;) {
    for (size_t i = 0; i < listeners.size(); ++i) waits[i] = pollfd{listeners[i].fd, POLLIN, 0};
    const int ready = poll(waits.data(), waits.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) {
      errno = EAGAIN;
      return -1;
    }
    for (size_t k = 0; k < listeners.size(); ++k) {
      const size_t i = (next_first + k) % listeners.size();
      if ((waits[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int fd = accept4(listeners[i].fd, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC);
      if (fd < 0) {
        // Gone before it was taken, or taken by nobody else: wait again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
            errno == ECONNABORTED) {
          continue;
        }
        return -1;
      }
      next_first = i + 1;
      out->fd = fd;
      out->door = listeners[i].door;
      if (listeners[i].door == browser_door::unix_socket) {
        out->peer_text = "127.0.0.1";
        out->peer_addr = loopback_addr;
        return fd;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      out->peer_text = text;
      out->peer_addr = ntohl(peer.sin_addr.s_addr);
      return fd;
    }
  }
}
