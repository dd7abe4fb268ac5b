// The last stages of a relayed request: once the request went to the
// server (or the tunnel is open), the answer's header block (interim answers
// included) and then its body go to the browser, while what the browser
// still sends goes to the server. Runs on the connection's own thread.
#ifndef MURK_RELAY_RELAY_ANSWER_H
#define MURK_RELAY_RELAY_ANSWER_H

#include <string>

class body_counter;
struct connection_state;

// Relays until the answer has ended (its declared end, or the server's
// close), one side closes or fails, or nothing moves for the server idle
// deadline. The browser is served first: of what it sends, only what
// request_body still takes goes to the server; a malformed chunk ends the
// connection (with the bad-request reply while no answer has begun).
// host_text names the server in failure lines. With may_keep (the browser
// asked to keep its connection) an answer whose end its framing declares is
// sent with "Connection: keep-alive"; true when such an answer and the
// request's body both ended exactly and the browser sent nothing past the
// body: the connection may carry another request.
bool relay_answer(connection_state* csp, const std::string& host_text,
                  body_counter* request_body, bool may_keep);

#endif  // MURK_RELAY_RELAY_ANSWER_H
