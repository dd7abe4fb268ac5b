// The gateway's writes to the browser socket: a piece of text or bytes goes
// out with one send (MSG_NOSIGNAL, so a browser that has gone away costs an
// error, not the process), an answer's head gets the configured
// gateway-header lines, and a whole page on a connection that may stay open
// is framed by its length so that the browser's next request can follow it.
// The gateway never closes the socket; it may ask for the close to be a
// reset.
#ifndef MURK_GATEWAY_SEND_H
#define MURK_GATEWAY_SEND_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct gateway_settings;

// The browser's connection as one request's answer sees it.
struct browser_link {
  int socket = -1;
  // In: the connection may carry the browser's next request after this
  // answer (route_request::keep_allowed: the relay keeps connections, the
  // browser asked, and the request is a GET with nothing read behind its
  // head).
  bool may_keep = false;
  // Out: the answer went out whole, framed by its Content-Length and saying
  // "Connection: keep-alive": the browser's next request may follow.
  bool kept = false;
};

// Writes all of bytes to socket, retrying only after an interrupted or short
// send. Returns the count written (bytes.size()), or -1 with errno set when the
// socket failed first; a failure after a partial write also gives -1.
long send_piece(int socket, std::string_view bytes);

// answer (a head of bare-LF lines ended by an empty line, perhaps followed by
// body bytes) with every gateway_header_lines entry of settings (the record
// the request took), and then every line of extra_lines (each ended by
// "\n"), put in before the empty line. answer unchanged when there is
// nothing to add or it has no empty line.
std::string with_gateway_headers(std::string_view answer, const gateway_settings& settings,
                                 std::string_view extra_lines = "");
// send_piece of with_gateway_headers(answer, settings).
long send_answer(int socket, std::string_view answer, const gateway_settings& settings);

// answer (a whole answer: a head of bare-LF lines, its empty line, the whole
// body) as it goes out on a connection that stays open: its
// "Connection: close" line taken out, and "Connection: keep-alive" and
// "Content-Length: N" (the body's exact length; not for a 1xx, 204 or 304,
// whose body must be empty) put in after the status line; a Content-Length
// line already there stays, if it gives the body's length. None when the
// browser could read the answer's end otherwise than the bytes put it: no
// empty line, a status line not "HTTP/1.x NNN", a carriage return or another
// control byte in the head, a Transfer-Encoding line, any other Connection
// line, more than one Content-Length or one that is not the body's length.
std::optional<std::string> kept_answer(std::string_view answer);
// Sends answer, complete with its header lines, to browser: with may_keep and
// an answer kept_answer frames, in that form, setting kept once all of it
// went; else as it is (kept false). Returns as send_piece.
long send_whole_answer(browser_link* browser, std::string_view answer);
// send_whole_answer of with_gateway_headers(answer, settings): how the
// gateway sends every page it makes whole.
long send_page(browser_link* browser, std::string_view answer, const gateway_settings& settings);

// Bounds every later send on socket: one that the browser takes nothing of
// for seconds fails with EAGAIN (or comes back short). 0: no bound.
void limit_send_wait(int socket, int seconds);
// Takes that bound off again: a kept connection's next answer may be the
// relay's, which sets its own.
void clear_send_wait(int socket);

// Makes the coming close of socket a reset (SO_LINGER with a zero time), so
// that the browser sees a broken transfer, never an orderly end. Waits first
// (up to 5 s, less when the browser hangs up) until the browser has taken
// the bytes already sent, which the reset would drop.
void reset_on_close(int socket);
// The same reset without the wait, for a browser known to take nothing: what
// is still queued is dropped.
void reset_at_once_on_close(int socket);

#endif  // MURK_GATEWAY_SEND_H
