// The client side of the SOCKS4 and SOCKS4A connect exchange, the connect
// function of the table's socks rows.
#ifndef MURK_RELAY_SOCKS4_H
#define MURK_RELAY_SOCKS4_H

#include "request/gateways.h"

struct connection_state;
struct parsed_request;

// Connects through gateway's SOCKS server to the forward proxy (when set) or
// the request's host. Returns the socket, or -1 with errno set (EINVAL for an
// entry without SOCKS host or port).
int socks4_connect(const gateway_entry* gateway, const parsed_request* request,
                   connection_state* csp);

#endif  // MURK_RELAY_SOCKS4_H
