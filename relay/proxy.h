// The proxy server: prepares what the configuration in force names (log and
// jar files, rule-file loaders), binds the browser port and runs
// the accept loop on the calling thread for the rest of the process's life,
// serving each browser connection on a thread of its own (or inline with
// "single-threaded").
#ifndef MURK_RELAY_PROXY_H
#define MURK_RELAY_PROXY_H

#include <memory>

struct connection_state;

// browse_port > 0 replaces the configured port. Never returns; start-up
// failures end the process with exit status 1.
[[noreturn]] void proxy_server_main(int browse_port);

// The body of a connection: relays its one request, then releases the record
// (closing both sockets, and letting go of the rule-file versions it held)
// before the connection counts as ended.
void serve_connection(std::unique_ptr<connection_state> csp);

#endif  // MURK_RELAY_PROXY_H
