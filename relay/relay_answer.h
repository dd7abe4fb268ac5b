// The last stages of a relayed request: once the request went to the
// server (or the tunnel is open), the answer's header block (interim answers
// included) and then its body go to the browser, while what the browser
// still sends goes to the server. Runs on the connection's own thread.
#ifndef MURK_RELAY_RELAY_ANSWER_H
#define MURK_RELAY_RELAY_ANSWER_H

#include <string>

struct connection_state;

// Relays until one side closes or fails, or nothing moves for the server
// idle deadline. The browser is served first. host_text names the server in
// failure lines.
void relay_answer(connection_state* csp, const std::string& host_text);

#endif  // MURK_RELAY_RELAY_ANSWER_H
