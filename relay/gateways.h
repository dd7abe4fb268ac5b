// The ways of reaching a web server: directly, through an HTTP proxy, or
// through a SOCKS4/4A server (then possibly an HTTP proxy). The table is
// constant; forward rules hold copies whose host texts they own.
#ifndef MURK_RELAY_GATEWAYS_H
#define MURK_RELAY_GATEWAYS_H

#include <optional>
#include <string>

struct connection_state;
struct parsed_request;
struct gateway_entry;

// Every connect function receives the entry chosen for the request, the
// parsed request (its host and port) and the connection (for the access
// list), and returns the connected socket or -1 with errno set.
using gateway_connect = int (*)(const gateway_entry* gateway,
                                const parsed_request* request,
                                connection_state* csp);

// SOCKS variants of gateway_entry::socks_type.
constexpr int socks_none = 0;
constexpr int socks_4 = 40;
constexpr int socks_4a = 41;

struct gateway_entry {
  const char* name = nullptr;  // the forward file's name for the row
  gateway_connect connect = nullptr;
  int socks_type = socks_none;
  std::optional<std::string> socks_host;
  int socks_port = 0;
  std::optional<std::string> forward_host;  // HTTP proxy to relay through
  int forward_port = 0;
};

// "direct", ".", "socks", "socks4", "socks4a", then a row with a null name.
extern const gateway_entry gateway_table[];

// The row used when no forward rule applies: "direct".
const gateway_entry* default_gateway();

#endif  // MURK_RELAY_GATEWAYS_H
