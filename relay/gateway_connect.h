// The connect function of each gateway row: how the relay opens the server
// connection for the row a request was given (request/gateways.h). A
// "gateway" here is a forwarding route, not the node gateway (gateway/).
#ifndef MURK_RELAY_GATEWAY_CONNECT_H
#define MURK_RELAY_GATEWAY_CONNECT_H

#include "request/gateways.h"

struct connection_state;
struct parsed_request;

// Every connect function receives the forwarding route chosen for the request, the
// parsed request (its host and port) and the connection (for the access
// list), and returns the connected socket or -1 with errno set.
using gateway_connect = int (*)(const gateway_entry* gateway,
                                const parsed_request* request,
                                connection_state* csp);

// The connect function of a forwarding route: socks4_connect for a SOCKS row
// (socks_4 or socks_4a), else connect_direct. Forward-rule copies of a row
// keep its SOCKS variant and so get the row's function. Never null.
gateway_connect connect_function(const gateway_entry* gateway);

#endif  // MURK_RELAY_GATEWAY_CONNECT_H
