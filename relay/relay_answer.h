// The last stages of a relayed request: once the request went to the
// server (or the tunnel is open), the answer's header block (interim answers
// included) and then its body go to the browser, while what the browser
// still sends goes to the server. Runs on the connection's own thread.
#ifndef MURK_RELAY_RELAY_ANSWER_H
#define MURK_RELAY_RELAY_ANSWER_H

#include <string>

class body_counter;
struct connection_state;

// What the relay of an answer may keep, and what it kept.
struct answer_keeping {
  // The browser asked to keep its connection.
  bool browser_may = false;
  // "server-keepalive": the server's connection may go back to the pool.
  bool server_may = false;
  // The server's connection came from the pool: when it closes before the
  // first byte of an answer, no page is sent (the request may go again on a
  // fresh connection).
  bool server_reused = false;
  // The request is a GET with nothing read behind its head, on a browser
  // connection that may stay: a page of the relay's own in place of an
  // answer the server never began (the timeout page, a failed read's page)
  // may go out framed by its length and keep the connection.
  bool page_may = false;
};
struct answer_outcome {
  // The answer and the request's body both ended exactly, the answer went
  // out with "Connection: keep-alive", and the browser sent nothing past
  // the body (or, with page_may, the relay's page went out so framed in
  // place of an answer): its connection may carry another request.
  bool browser_kept = false;
  // The answer ended exactly where its framing said, the server did not
  // ask to close, sent nothing past it and has the whole request: its
  // connection may serve another request to the same origin.
  bool server_kept = false;
  // A reused server connection closed before any byte of an answer; the
  // browser has been sent nothing.
  bool server_gone = false;
  // Bytes the browser sent past its request were read and dropped.
  bool browser_sent_more = false;
};

// The send bounds (seconds; 0 for none, -1 when not known) in force on the
// browser's and the server's sockets: a kept connection's next answer sets
// a bound again only when its deadline differs.
struct send_bounds {
  int browser_s = -1;
  int server_s = -1;
};

// Relays until the answer has ended (its declared end, or the server's
// close), one side closes or fails, or nothing moves for the server idle
// deadline. The browser is served first: of what it sends, only what
// request_body still takes goes to the server; a malformed chunk ends the
// connection (with the bad-request reply while no answer has begun).
// host_text names the server in failure lines. Each side's send bound is
// the server idle deadline; *bounds says what the sockets have, and is kept
// up to date.
answer_outcome relay_answer(connection_state* csp, const std::string& host_text,
                            body_counter* request_body, answer_keeping keeping,
                            send_bounds* bounds);

#endif  // MURK_RELAY_RELAY_ANSWER_H
