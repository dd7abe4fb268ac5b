// murkgate's doors: besides the Murkway port, the relay door ("relay-port")
// on the same address and the confined browser's unix socket
// ("listen-socket"), opened at start-up once the Murkway port is bound.
#ifndef MURK_RELAY_DOORS_H
#define MURK_RELAY_DOORS_H

#include <vector>

#include "relay/bind.h"
#include "request/settings.h"

// The listeners to accept from: murkway_socket (bound to bind_host, or every
// address for null, and murkway_port), then the relay door and the unix
// socket when settings name them. Tells the gateway's pages the ports and prints
// where the socket is. Empty after a message on log_stream when a door
// cannot be opened (start-up then ends).
std::vector<listener> open_doors(const relay_settings& settings, int murkway_socket,
                                 const char* bind_host, int murkway_port);

#endif  // MURK_RELAY_DOORS_H
