// The gateway's socket write helper: one send per piece, without SIGPIPE;
// the configured header lines go into each answer's head, and a whole page
// for a kept connection is reframed by its length. The reframing refuses
// any head it does not fully understand: a browser that found the answer's
// end elsewhere than the bytes did would take the rest of this answer, or
// the next, for something it is not.
#include "gateway/send.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "gateway/settings.h"

namespace {

// How long a reset waits for the browser to take what was sent, and how
// often it looks (the kernel tells of no empty send queue).
constexpr int reset_drain_ms = 5000;
constexpr int reset_drain_look_ms = 10;

constexpr std::string_view keep_alive_line = "Connection: keep-alive\n";

bool equals_nocase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return true;
}

// The characters a header name may hold: a name with anything else (a blank
// before its colon, say) is read one way by one browser and another way by
// the next.
bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The status code of "HTTP/1.x NNN[ reason]", or -1.
int status_code_of(std::string_view line) {
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." ||
      std::isdigit(static_cast<unsigned char>(line[7])) == 0 || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' ')) {
    return -1;
  }
  int code = 0;
  for (const char c : line.substr(9, 3)) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return -1;
    code = code * 10 + (c - '0');
  }
  return code;
}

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

std::optional<std::string> kept_answer(std::string_view answer) {
  const size_t end = answer.find("\n\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view head = answer.substr(0, end + 1);
  const std::string_view body = answer.substr(end + 2);
  for (const char c : head) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f) return std::nullopt;
  }
  const size_t status_end = head.find('\n');
  const int code = status_code_of(head.substr(0, status_end));
  if (code < 0) return std::nullopt;
  const bool bodiless = code / 100 == 1 || code == 204 || code == 304;
  if (bodiless && !body.empty()) return std::nullopt;

  std::string lines;
  bool close_taken = false;
  bool has_length = false;
  std::string_view rest = head.substr(status_end + 1);
  while (!rest.empty()) {
    const size_t line_end = rest.find('\n');
    const std::string_view line = rest.substr(0, line_end + 1);
    rest.remove_prefix(line_end + 1);
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return std::nullopt;
    const std::string_view value = trimmed(line.substr(colon + 1, line.size() - colon - 2));
    if (equals_nocase(name, "transfer-encoding")) return std::nullopt;
    if (equals_nocase(name, "connection")) {
      // The gateway's own line goes; another says something this framing
      // would contradict.
      if (close_taken || !equals_nocase(value, "close")) return std::nullopt;
      close_taken = true;
      continue;
    }
    if (equals_nocase(name, "content-length")) {
      if (has_length || value != std::to_string(body.size())) return std::nullopt;
      has_length = true;
    }
    lines += line;
  }
  std::string out(head.substr(0, status_end + 1));
  out += keep_alive_line;
  if (!has_length && !bodiless) {
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += '\n';
  }
  out += lines;
  out += '\n';
  out += body;
  return out;
}

long send_whole_answer(browser_link* browser, std::string_view answer) {
  browser->kept = false;
  if (browser->may_keep) {
    if (const std::optional<std::string> framed = kept_answer(answer)) {
      const long sent = send_piece(browser->socket, *framed);
      browser->kept = sent >= 0;
      return sent;
    }
  }
  return send_piece(browser->socket, answer);
}

long send_page(browser_link* browser, std::string_view answer, const gateway_settings& settings) {
  return send_whole_answer(browser, with_gateway_headers(answer, settings));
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
