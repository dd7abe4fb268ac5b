// Where an HTTP/1.1 message's body ends: what a request's or an answer's
// header lines declare (a Content-Length, a chunked body, none, or the
// connection's close), and a counter that follows the body's bytes as they
// stream past, validating a chunked one, so that the relay passes on exactly
// the declared body and never a byte after it. Also the header-line
// spellings a request may not use and the ones an answer's lines are
// mended from before any rule reads them. Nothing here touches a socket.
//
// Threads: no shared state.
#ifndef MURK_REQUEST_FRAMING_H
#define MURK_REQUEST_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "request/parsers.h"

// How a body is delimited.
enum class body_kind {
  none,         // no body at all
  length,       // exactly body_framing::length bytes
  chunked,      // chunks up to the last chunk and its trailer
  until_close,  // everything up to the sender's close
};

struct body_framing {
  body_kind kind = body_kind::none;
  uint64_t length = 0;  // for body_kind::length
};

// The header lines of a block: csp->headers from index first on, each a
// "Name: value" line (none entries are skipped).
//
// The body a request's lines declare; none when they must be refused: both
// Transfer-Encoding and Content-Length, Content-Length values that differ or
// are not numbers, or a Transfer-Encoding whose codings do not end in one
// "chunked".
std::optional<body_framing> request_body_framing(const text_list& headers, size_t first);

// The body of an answer whose block (status line at index 0) was sent for a
// request of method request_method. conflicting is set when the lines
// contradict each other (both framings, differing or bad lengths): such an
// answer is relayed to its close and its connection used for nothing more.
// unread_by_browsers is set for a 205 (Reset Content) that declares a body:
// browsers read none after a 205, whatever its lines say, so its bytes
// would be taken for the answer to the browser's next request on the
// connection. ends_connection is set for an HTTP/1.0 answer with a
// Transfer-Encoding: its body is read as the coding says, but HTTP/1.0
// knows no such framing, so a browser may read it to the close instead;
// neither connection carries anything after it.
struct answer_framing {
  body_framing body;
  bool conflicting = false;
  bool unread_by_browsers = false;
  bool ends_connection = false;
};
answer_framing response_body_framing(const text_list& headers, std::string_view request_method);

// True when a request header line is spelled as no recipient may accept: a
// continuation (obsolete line folding, a line that begins with a blank) or
// whitespace between the field name and its colon.
bool is_malformed_request_line(std::string_view line);
// Mends an answer's header lines in place (after the status line; from the
// first line when that is no status line): a continuation line is joined to
// the line before it with one space,
// and blanks between a field name and its colon are removed, so that every
// rule sees the name it matches.
void mend_answer_lines(text_list* headers);

// Follows a body's bytes as they stream past.
class body_counter {
 public:
  explicit body_counter(body_framing framing = {});

  // How many of bytes belong to the body: all of them until its end, the
  // part before the end when it ends inside them, none once it has ended.
  // A chunked body's malformed byte makes failed() true; the bytes before
  // it are counted.
  size_t take(std::string_view bytes);
  // As take, for count bytes that were not looked at (they went through a
  // pipe); only for a body that needs_bytes() is false for.
  size_t skip(size_t count);
  // The most bytes the body can still take, for a reader that cannot look
  // at them (a splice): exact for a length, SIZE_MAX while a chunked body
  // or one up to the close goes on.
  uint64_t most_wanted() const;
  // True when the next bytes need to be seen by take (a chunked body).
  bool needs_bytes() const { return framing_.kind == body_kind::chunked; }
  bool done() const { return state_ == state::done; }
  bool failed() const { return state_ == state::failed; }

 private:
  enum class state {
    size,          // hexadecimal digits of a chunk size
    extension,     // after the size: blanks and extensions up to CR
    size_lf,       // the LF after a size line's CR
    data,          // chunk data, left_ bytes to go
    data_cr,       // the CR after chunk data
    data_lf,       // the LF after it
    trailer_start, // the first byte of a trailer line (CR: the last one)
    trailer,       // a trailer line up to its CR
    trailer_lf,    // the LF after a trailer line's CR
    final_lf,      // the LF that ends the trailer section
    length,        // a Content-Length body, left_ bytes to go
    until_close,
    done,
    failed,
  };
  size_t take_chunked(std::string_view bytes);
  void step(char c);

  body_framing framing_;
  state state_;
  uint64_t left_ = 0;
  int digits_ = 0;
  bool in_extension_ = false;
  size_t line_bytes_ = 0;  // of the trailer section so far
};

#endif  // MURK_REQUEST_FRAMING_H
