// Kept server connections ("server-keepalive"): a few connections per
// origin whose last answer ended exactly where its framing said, kept for
// the next request to the same origin by the same way and closed after a
// short idle time. An origin is the server's host and port, the forwarding
// route (every field of its gateway entry), the browser's address and door,
// and the rule-file versions the connection was made under: a connection is
// never reused across forward routes, for another browser address (the
// access list judged the first), or once a reload installed other rules.
//
// A kept browser connection holds the server connection of its last answer
// itself (held_server) for its own next request: no lock is taken and no
// other connection competes for it. The pool proper takes the ones whose
// browser connection ended or went to another origin.
//
// Threads: the pool is shared by every connection thread and its own
// closing thread; one lock guards it and is held for no I/O. A held_server
// is its connection thread's alone. Each kept socket holds one descriptor
// of the connections' budget (relay/limits.h).
#ifndef MURK_RELAY_SERVER_POOL_H
#define MURK_RELAY_SERVER_POOL_H

#include <chrono>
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

// A server connection, with the send bound (seconds, 0 for none) the relay
// last set on it.
struct server_link {
  int socket = -1;
  int send_bound_s = 0;
};

// The origin csp's request goes to through gateway.
server_origin origin_of(const connection_state* csp, const gateway_entry* gateway);

// A kept connection to origin, the one kept last, that the server has not
// closed meanwhile; socket -1 when there is none. The caller owns it (and
// the descriptor is counted among its request's).
server_link take_server_connection(const server_origin& origin);

// Keeps link for origin, or closes it when the origin (or the pool) is
// full or no descriptor is left in the budget.
void keep_server_connection(const server_origin& origin, server_link link);

// The server connection a kept browser connection holds between two of its
// requests, for its next request to the same origin. It goes after
// pool_idle_seconds unused, or once the server closes it (the idle wait of
// relay/keepalive.h watches it); a request for another origin, and the end
// of the browser's connection, hand it to the pool.
class held_server {
 public:
  held_server() = default;
  ~held_server() { drop(); }
  held_server(const held_server&) = delete;
  held_server& operator=(const held_server&) = delete;

  // Holds link for origin (closed instead when no descriptor is left); one
  // held before goes to the pool.
  void hold(const server_origin& origin, server_link link);
  // The held connection when it is origin's, which the caller then owns
  // with its descriptor counted among its request's; else socket -1, and
  // one held for another origin has gone to the pool.
  server_link take(const server_origin& origin);
  // The held socket, -1 when none.
  int socket() const { return link_.socket; }
  // When the held connection has idled long enough.
  std::chrono::steady_clock::time_point idle_until() const { return idle_until_; }
  // Hands the held connection, if any, to the pool: its browser connection
  // ends or goes elsewhere, another of the same origin may use it.
  void to_pool();
  // Closes the held connection, if any.
  void drop();

 private:
  server_origin origin_;
  server_link link_;
  std::chrono::steady_clock::time_point idle_until_{};
};

// How many connections are kept now.
int kept_server_connections();

#endif  // MURK_RELAY_SERVER_POOL_H
