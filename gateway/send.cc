// The gateway's socket write helper: one send per piece, without SIGPIPE.
#include "gateway/send.h"

#include <sys/socket.h>

#include <cerrno>

long send_piece(int socket, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent,
                             MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A blocking socket only comes back short after a signal; go on with the
    // rest rather than cut the piece.
    sent += static_cast<size_t>(n);
  }
  return static_cast<long>(sent);
}
