// The gateway's socket write helper: one send per piece, without SIGPIPE;
// the configured header lines go into each answer's head.
#include "gateway/send.h"

#include <sys/socket.h>

#include <cerrno>

#include "gateway/settings.h"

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

std::string with_gateway_headers(std::string_view answer, std::string_view extra_lines) {
  if (gateway_header_lines.empty() && extra_lines.empty()) return std::string(answer);
  const size_t end = answer.find("\n\n");
  if (end == std::string_view::npos) return std::string(answer);
  std::string out(answer.substr(0, end + 1));
  for (const std::string& line : gateway_header_lines) {
    out += line;
    out += '\n';
  }
  out += extra_lines;
  out += answer.substr(end + 1);
  return out;
}

long send_answer(int socket, std::string_view answer) {
  return send_piece(socket, with_gateway_headers(answer));
}

void reset_on_close(int socket) {
  const linger abort_at_close{1, 0};
  setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
}
