// The ways of reaching a web server, as data: directly, through an HTTP
// proxy, or through a SOCKS4/4A server (then possibly an HTTP proxy).
// "Gateway" in this file and in the relay's forwarding code means such a
// forwarding route; the node gateway (gateway/, which serves Murkway keys)
// is another thing. The
// table is constant; forward rules hold copies whose host texts they own.
// Which function opens the connection for a row is the relay's business
// (relay/gateway_connect.h): a row names its way, it does not dial it.
#ifndef MURK_REQUEST_GATEWAYS_H
#define MURK_REQUEST_GATEWAYS_H

#include <optional>
#include <string>

// SOCKS variants of gateway_entry::socks_type.
constexpr int socks_none = 0;
constexpr int socks_4 = 40;
constexpr int socks_4a = 41;

// One forwarding route (not the node gateway): how the relay reaches a server.
struct gateway_entry {
  const char* name = nullptr;  // the forward file's name for the row
  int socks_type = socks_none;
  std::optional<std::string> socks_host;
  int socks_port = 0;
  std::optional<std::string> forward_host;  // HTTP proxy to relay through
  int forward_port = 0;
};

// The forwarding routes "direct", ".", "socks", "socks4", "socks4a", then a
// row with a null name.
extern const gateway_entry gateway_table[];

// The forwarding route used when no forward rule applies: "direct".
const gateway_entry* default_gateway();

#endif  // MURK_REQUEST_GATEWAYS_H
