// Kept server connections ("server-keepalive"): a few connections per
// origin whose last answer ended exactly where its framing said, kept for
// the next request to the same origin by the same way and closed after a
// short idle time. An origin is the server's host and port, the forwarding
// route (every field of its gateway entry), the browser's address and door,
// and the rule-file versions the connection was made under: a connection is
// never reused across forward routes, for another browser address (the
// access list judged the first), or once a reload installed other rules.
//
// Threads: the pool is shared by every connection thread and its own
// closing thread; one lock guards it and is held for no I/O. Each kept
// socket holds one descriptor of the connections' budget (relay/limits.h).
#ifndef MURK_RELAY_SERVER_POOL_H
#define MURK_RELAY_SERVER_POOL_H

#include <memory>
#include <string>

struct connection_state;
struct gateway_entry;
struct rule_files;

// Kept connections per origin, in all, and how long one may idle.
constexpr int pool_per_origin = 4;
constexpr int pool_total = 256;
constexpr int pool_idle_seconds = 4;

struct server_origin {
  std::string key;  // everything that must match, as one text
  std::shared_ptr<const rule_files> rules;
};

// The origin csp's request goes to through gateway.
server_origin origin_of(const connection_state* csp, const gateway_entry* gateway);

// A kept connection to origin, the one kept last, that the server has not
// closed meanwhile; -1 when there is none. The caller owns it (and the
// descriptor is counted among its request's).
int take_server_connection(const server_origin& origin);

// Keeps socket for origin, or closes it when the origin (or the pool) is
// full or no descriptor is left in the budget.
void keep_server_connection(const server_origin& origin, int socket);

// How many connections are kept now.
int kept_server_connections();

#endif  // MURK_RELAY_SERVER_POOL_H
