// The relay of an answer: the server's header blocks collected, mended,
// filtered and sent one by one (each interim answer, then the final one),
// the body copied in pieces (through a pipe unless the log wants a copy or
// a chunked body must be seen) up to its declared end, the rest of the
// request's body passed on up to its own end, and the idle deadline over
// both sides and every send. A small answer costs one receive and one send:
// its head is read straight into the input buffer and goes out together
// with the body bytes that came with it, and the pipe and the copy piece
// are made only for a body that needs more reads.
#include "relay/relay_answer.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/send.h"
#include "relay/conn.h"
#include "relay/header_rules.h"
#include "relay/keepalive.h"
#include "relay/limits.h"
#include "relay/relay_connection.h"
#include "relay/relay_pages.h"
#include "request/framing.h"
#include "request/log.h"
#include "request/parsers.h"
#include "request/settings.h"

namespace {

// Whether a response header block (its status line first) is an interim
// answer such as "HTTP/1.1 100 Continue" or "103 Early Hints": the server's
// final answer, with a header block of its own, comes after it. A 101
// (switching protocols) is final: what follows is no longer HTTP.
bool is_interim_answer(const text_list& headers) {
  if (headers.items.empty() || !headers.items.front()) return false;
  const std::string& status = *headers.items.front();
  if (status.compare(0, 5, "HTTP/") != 0) return false;
  const size_t space = status.find(' ');
  if (space == std::string::npos || status.size() < space + 4) return false;
  const std::string_view code = std::string_view(status).substr(space + 1, 3);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (code[0] != '1' || !digit(code[1]) || !digit(code[2])) return false;
  if (status.size() > space + 4 && status[space + 4] != ' ') return false;
  return code != "101";
}

// The version an answer's status line gives ("HTTP/1.1"), or "".
std::string_view status_version(const text_list& headers) {
  if (headers.items.empty() || !headers.items.front()) return {};
  const std::string_view status = *headers.items.front();
  return status.substr(0, status.find(' '));
}

// The server idle deadline in milliseconds for poll, or -1 for none.
int idle_deadline_ms(int server_idle_timeout_s) {
  return server_idle_timeout_s > 0 && server_idle_timeout_s < 2000000
             ? server_idle_timeout_s * 1000
             : -1;
}

// Reads of an answer's header block, straight into the input buffer.
constexpr int answer_head_piece_bytes = 16 * 1024;
// A body with less than this still to come is copied through the process:
// making and closing a pipe costs three system calls, more than copying a
// few KiB (a server that sends a small answer's head and body apart).
constexpr uint64_t splice_from_bytes = 16 * 1024;

// Puts a send bound of seconds (0: none) on socket unless *in_force says it
// has that one already.
void bound_sends(int socket, int seconds, int* in_force) {
  if (*in_force == seconds) return;
  if (seconds > 0) {
    limit_send_wait(socket, seconds);
  } else {
    clear_send_wait(socket);
  }
  *in_force = seconds;
}

// One relayed exchange after the request went out. Each step returns true
// to go on relaying, false once the connection is to end.
class answer_relay {
 public:
  answer_relay(connection_state* csp, const std::string& host_text, body_counter* request_body,
               answer_keeping keeping, send_bounds* bounds)
      : csp_(csp),
        host_text_(host_text),
        host_port_(text_or_empty(csp->request.host_port)),
        // Once any byte of the answer reached the browser, an error page
        // would land inside it and corrupt it.
        answer_started_(csp->request.is_connect != 0),
        // Body bytes pass through a pipe unless the log wants a copy of them
        // (or no pipe can be had); the header block is always read into the
        // input buffer.
        splice_wanted_(!debug_on(debug_socket_copy)),
        idle_ms_(idle_deadline_ms(idle_timeout_s())),
        bounds_(bounds),
        request_body_(request_body),
        // A tunnel's answer is not HTTP; an HTTP answer's framing is read
        // from its final header block.
        answer_body_(body_framing{body_kind::until_close, 0}),
        keeping_(keeping) {}

  void run();
  answer_outcome outcome() const {
    answer_outcome out;
    out.browser_kept =
        page_kept_ || (keep_ && answer_ended_ && request_body_->done() && !browser_sent_more_);
    out.server_kept = server_keep_ && answer_ended_ && request_body_->done() && !server_sent_more_;
    out.server_gone = server_gone_;
    out.browser_sent_more = browser_sent_more_;
    return out;
  }

 private:
  int browser() const { return csp_->client_socket.get(); }
  // "server-idle-timeout" of the settings the request took (as its line
  // arrived, before any answer).
  int idle_timeout_s() const { return csp_->settings->server_idle_timeout_s; }
  int server() const { return csp_->server_socket.get(); }
  char* piece(size_t size);
  int read_raw(int from, uint64_t most);
  int read_piece(int from);
  int write_raw(int to, int n);
  int write_body(int n);
  bool send_timed_out() const;
  void end_idle(bool browser_stalled);
  void send_failure_page(const std::string& page);
  bool relay_browser_bytes();
  bool relay_server_bytes();
  bool relay_answer_head(int n);
  bool send_answer_head();
  bool relay_answer_body(int n);

  connection_state* csp_;
  const std::string& host_text_;
  const std::string& host_port_;
  // Both made by the first read that needs them; the piece grows with the
  // reads.
  std::unique_ptr<char[]> piece_;
  size_t piece_size_ = 0;
  piece_pipe pipe_;
  // The final answer's head has been read (and sent, or held).
  bool headers_sent_ = false;
  // The final answer's head, with the body bytes that came with it, while
  // the little rest of its body has not come yet: it goes out with that
  // rest in one send (a server may send a small answer's head and body
  // apart). Should the rest never come, the browser gets the timeout page
  // or the close, as before any answer, and may ask again.
  std::string held_head_;
  bool answer_started_;
  size_t answer_header_bytes_ = 0;
  bool splice_wanted_;
  // Where the piece just read lies: in the pipe, or in piece_.
  bool in_pipe_ = false;
  const int idle_ms_;
  send_bounds* bounds_;
  body_counter* request_body_;
  body_counter answer_body_;
  const answer_keeping keeping_;
  // The final answer went out with "Connection: keep-alive".
  bool keep_ = false;
  // The final answer's framing and lines let its server connection serve
  // another request.
  bool server_keep_ = false;
  // The server sent bytes past the answer's end.
  bool server_sent_more_ = false;
  bool server_gone_ = false;
  // The answer's body reached its declared end and all of it was sent.
  bool answer_ended_ = false;
  // The browser sent bytes past its request's body before the answer
  // ended (a pipelined request): they were dropped, so the connection
  // cannot go on.
  bool browser_sent_more_ = false;
  // The relay's page in place of an answer went out framed to keep.
  bool page_kept_ = false;
};

char* answer_relay::piece(size_t size) {
  if (piece_size_ < size) {
    piece_ = std::make_unique_for_overwrite<char[]>(size);
    piece_size_ = size;
  }
  return piece_.get();
}

// Reads at most `most` bytes (and a piece) from `from`, through the pipe
// when there is one.
int answer_relay::read_raw(int from, uint64_t most) {
  const int size = static_cast<int>(std::min<uint64_t>(relay_piece_bytes, most));
  if (splice_wanted_ && !pipe_.is_open() && most >= splice_from_bytes && !pipe_.open()) {
    splice_wanted_ = false;
  }
  if (splice_wanted_ && pipe_.is_open()) {
    const int n = pipe_.fill(from, size);
    in_pipe_ = n > 0;
    if (n != 0) return n;
    // A splice also stops short at a peer's urgent byte and says 0 there;
    // an ordinary receive steps over it, and says 0 only at the end.
  }
  in_pipe_ = false;
  return read_socket(from, piece(static_cast<size_t>(size)), size);
}

// Reads into the piece, where the bytes can be looked at.
int answer_relay::read_piece(int from) {
  in_pipe_ = false;
  return read_socket(from, piece(relay_piece_bytes), static_cast<int>(relay_piece_bytes));
}

int answer_relay::write_raw(int to, int n) {
  errno = 0;
  const int sent = in_pipe_ ? pipe_.drain(to, n) : write_socket(to, piece_.get(), n);
  // A blocking send that comes back short without an error stopped at its
  // deadline (below). The pipe's drain keeps the error of the splice that
  // stopped it; one send that comes back short never has one (the copy the
  // log may take first can leave a stale errno).
  if (sent >= 0 && sent < n && (!in_pipe_ || errno == 0)) errno = EAGAIN;
  return sent;
}

// As write_raw to the browser, with the held head (if any) in front.
int answer_relay::write_body(int n) {
  if (held_head_.empty()) return write_raw(browser(), n);
  const std::string head = std::exchange(held_head_, std::string());
  if (in_pipe_) return send_text(browser(), head) ? write_raw(browser(), n) : -1;
  errno = 0;
  const int sent =
      write_socket_parts(browser(), head, std::string_view(piece_.get(), static_cast<size_t>(n)));
  const int wanted = static_cast<int>(head.size()) + n;
  if (sent == wanted) return n;
  // Short without an error: stopped at its deadline, as in write_raw.
  if (sent >= 0 && errno == 0) errno = EAGAIN;
  return -1;
}

// A send that failed because its side took nothing for the deadline
// (without one, a send stops short only on a signal, a failed write).
bool answer_relay::send_timed_out() const {
  return idle_ms_ > 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Nothing moved either way for the deadline: the timeout page, or, once the
// answer has begun and cannot be finished, a reset so that the browser sees
// a broken transfer. A browser that took nothing for the deadline is not
// waited for to take what is queued.
void answer_relay::end_idle(bool browser_stalled) {
  log_printf("%s: nothing from or to %s for %d seconds\n", program_name, host_port_.c_str(),
             idle_timeout_s());
  if (browser_stalled) {
    reset_at_once_on_close(browser());
  } else if (answer_started_) {
    reset_on_close(browser());
  } else {
    send_failure_page(server_timeout_page(host_port_, idle_timeout_s()));
  }
}

// The relay's page in place of an answer no byte of which reached the
// browser. It keeps the connection only when nothing of an answer came at
// all (a held head is the start of one) and the browser sent nothing past
// its request: the next request is then the browser's next bytes.
void answer_relay::send_failure_page(const std::string& page) {
  const bool may_keep = keeping_.page_may && answer_header_bytes_ == 0 && !browser_sent_more_ &&
                        request_body_->done();
  page_kept_ = send_whole_page(browser(), page, may_keep);
}

void answer_relay::run() {
  // A side that stops taking bytes holds a send, not the wait below: the
  // same deadline bounds every send, so a browser (or server) that reads
  // nothing while the other side still sends cannot hold the connection.
  const int bound_s = idle_ms_ > 0 ? idle_timeout_s() : 0;
  bound_sends(browser(), bound_s, &bounds_->browser_s);
  bound_sends(server(), bound_s, &bounds_->server_s);
  for (;;) {
    pollfd sides[2] = {{browser(), POLLIN, 0}, {server(), POLLIN, 0}};
    const int polled = poll(sides, 2, idle_ms_);
    if (polled < 0) {
      if (errno == EINTR) continue;
      log_failure("%s: select() failed!: ", program_name);
      return;
    }
    if (polled == 0) {
      end_idle(false);
      return;
    }
    const short ready = POLLIN | POLLHUP | POLLERR;
    if ((sides[0].revents & ready) != 0) {
      if (!relay_browser_bytes()) return;
      continue;
    }
    if ((sides[1].revents & ready) == 0) return;
    if (!relay_server_bytes()) return;
  }
}

// What the browser sends while the answer is pending goes to the server, up
// to the request body's end; what comes after it is read and dropped.
bool answer_relay::relay_browser_bytes() {
  body_counter& body = *request_body_;
  const bool look = body.done() || body.needs_bytes();
  const int n = look ? read_piece(browser()) : read_raw(browser(), body.most_wanted());
  if (n <= 0) return false;
  const size_t taken = look ? body.take(std::string_view(piece_.get(), static_cast<size_t>(n)))
                            : body.skip(static_cast<size_t>(n));
  if (body.failed()) {
    if (!answer_started_) send_text(browser(), bad_request_reply);
    return false;
  }
  if (taken < static_cast<size_t>(n)) browser_sent_more_ = true;
  if (taken == 0) return true;
  const int count = static_cast<int>(taken);
  if (write_raw(server(), count) == count) return true;
  if (send_timed_out()) {
    end_idle(false);
  } else {
    log_failure("%s: write to: %s failed: ", program_name, host_text_.c_str());
  }
  return false;
}

bool answer_relay::relay_server_bytes() {
  const bool in_header = !headers_sent_ && csp_->request.is_connect == 0;
  const int n = in_header                    ? iob_receive(server(), csp_, answer_head_piece_bytes, true)
                : answer_body_.needs_bytes() ? read_piece(server())
                                             : read_raw(server(), answer_body_.most_wanted());
  // A kept connection the server closed meanwhile: the request goes again
  // on a fresh one, and the browser is told nothing.
  if (n <= 0 && keeping_.server_reused && answer_header_bytes_ == 0 && !answer_started_) {
    server_gone_ = true;
    return false;
  }
  if (n < 0) {
    const int err = errno;
    log_failure("%s: read from: %s failed: ", program_name, host_text_.c_str());
    if (!answer_started_) send_failure_page(connect_failed_page(host_port_, error_text(err)));
    return false;
  }
  if (n == 0) return false;
  return in_header ? relay_answer_head(n) : relay_answer_body(n);
}

// Each interim answer's block is filtered and sent on its own; the final
// answer's block follows it, in these n bytes (read into the input buffer)
// or later ones.
bool answer_relay::relay_answer_head(int n) {
  answer_header_bytes_ += static_cast<size_t>(n);
  while (!headers_sent_ && collect_header_lines(csp_)) {
    if (!send_answer_head()) return false;
  }
  // A server that never ends its header block (or sends interim answers
  // without end) ends this connection only, not the process's memory.
  if (!headers_sent_ && header_block_too_long(csp_, answer_header_bytes_)) {
    log_printf("%s: response header from: %s too long\n", program_name, host_text_.c_str());
    return false;
  }
  return true;
}

// Sends the header block just collected, mended and filtered; after the
// final one, the first body bytes that came with it, up to the body's end.
// False once the answer is complete or the send failed.
bool answer_relay::send_answer_head() {
  mend_answer_lines(&csp_->headers);
  const bool interim = is_interim_answer(csp_->headers);
  if (!interim) {
    const std::string& method = text_or_empty(csp_->request.method);
    const answer_framing framing = response_body_framing(csp_->headers, method);
    answer_body_ = body_counter(framing.body);
    // Kept only when the browser can tell where this answer ends, and the
    // request's own body is complete already.
    const bool framed = framing.body.kind != body_kind::until_close && !framing.conflicting &&
                        !framing.ends_connection;
    keep_ = keeping_.browser_may && framed && !framing.unread_by_browsers &&
            request_body_->done() && !browser_sent_more_;
    // Read before the rules drop the server's Connection lines.
    server_keep_ = keeping_.server_may && framed &&
                   browser_asks_keepalive(status_version(csp_->headers), csp_->headers, 1);
  }
  const std::string header_text = with_connection_line(
      filter_headers(server_header_rules, no_header_adders, csp_), !interim && keep_);
  text_list_clear(&csp_->headers);
  std::string_view body_start;
  if (!interim) {
    const std::string_view unread = std::string_view(csp_->iob.buffer).substr(csp_->iob.cur);
    body_start = unread.substr(0, answer_body_.take(unread));
    if (body_start.size() < unread.size()) server_sent_more_ = true;
  }
  // Only on a kept connection, where the rate of small answers counts: a
  // connection that ends with this answer gets its bytes as they come.
  if (!interim && keep_ && !answer_body_.done() && !answer_body_.failed() &&
      !answer_body_.needs_bytes() && answer_body_.most_wanted() < splice_from_bytes) {
    held_head_ = header_text;
    held_head_.append(body_start);
    csp_->iob = iob{};
    headers_sent_ = true;
    return true;
  }
  answer_started_ = true;
  const size_t sending = header_text.size() + body_start.size();
  if (write_socket_parts(browser(), header_text, body_start) != static_cast<int>(sending)) {
    if (debug_on(debug_connections)) {
      log_failure("%s: write header to client failed: ", program_name);
    }
    return false;
  }
  if (interim) return true;
  // Bytes past the answer's end are no part of it.
  csp_->iob = iob{};
  headers_sent_ = true;
  answer_ended_ = answer_body_.done();
  return !answer_body_.done() && !answer_body_.failed();
}

// Passes on the part of the n bytes just read that belongs to the answer's
// body. False once the body is complete (what the server sent past its end
// is dropped), or a chunked body turned out malformed.
bool answer_relay::relay_answer_body(int n) {
  answer_started_ = true;
  const size_t taken =
      answer_body_.needs_bytes()
          ? answer_body_.take(std::string_view(piece_.get(), static_cast<size_t>(n)))
          : answer_body_.skip(static_cast<size_t>(n));
  const int count = static_cast<int>(taken);
  const bool ended = answer_body_.done() || answer_body_.failed();
  if (taken < static_cast<size_t>(n)) server_sent_more_ = true;
  if (write_body(count) == count) {
    answer_ended_ = answer_body_.done();
    return !ended;
  }
  if (send_timed_out()) {
    end_idle(true);
  } else {
    log_failure("%s: write to client failed: ", program_name);
  }
  return false;
}

}  // namespace

answer_outcome relay_answer(connection_state* csp, const std::string& host_text,
                            body_counter* request_body, answer_keeping keeping,
                            send_bounds* bounds) {
  answer_relay relay(csp, host_text, request_body, keeping, bounds);
  relay.run();
  return relay.outcome();
}
