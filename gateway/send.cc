// The gateway's socket write helper: one send per piece, without SIGPIPE;
// the configured header lines go into each answer's head.
#include "gateway/send.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>

#include "gateway/settings.h"

namespace {

// How long a reset waits for the browser to take what was sent, and how
// often it looks (the kernel tells of no empty send queue).
constexpr int reset_drain_ms = 5000;
constexpr int reset_drain_look_ms = 10;

}  // namespace

long send_piece(int socket, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent,
                             MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A blocking socket comes back short after a signal or at its send
    // deadline; go on with the rest rather than cut the piece (a browser
    // that still takes nothing fails the next send at the deadline).
    sent += static_cast<size_t>(n);
  }
  return static_cast<long>(sent);
}

std::string with_gateway_headers(std::string_view answer, const gateway_settings& settings,
                                 std::string_view extra_lines) {
  const std::vector<std::string>& gateway_header_lines = settings.gateway_header_lines;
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

long send_answer(int socket, std::string_view answer, const gateway_settings& settings) {
  return send_piece(socket, with_gateway_headers(answer, settings));
}

void limit_send_wait(int socket, int seconds) {
  if (seconds <= 0) return;
  const timeval limit{seconds, 0};
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void clear_send_wait(int socket) {
  const timeval none{0, 0};
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
}

void reset_on_close(int socket) {
  // A reset drops whatever still waits in the send queue: what was sent goes
  // out first, or a browser that reads slowly gets a body cut at some byte
  // inside a piece sent whole instead of where the sending stopped. The wait
  // ends when the browser hangs up, and after reset_drain_ms in all however
  // the browser reads.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(reset_drain_ms);
  int queued = 0;
  while (::ioctl(socket, SIOCOUTQ, &queued) == 0 && queued > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd browser{socket, POLLRDHUP, 0};
    if (::poll(&browser, 1, reset_drain_look_ms) > 0 && browser.revents != 0) break;
  }
  reset_at_once_on_close(socket);
}

void reset_at_once_on_close(int socket) {
  const linger abort_at_close{1, 0};
  setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
}
