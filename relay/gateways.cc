// The forwarding gateway table.
#include "relay/gateways.h"

#include "relay/conn.h"
#include "relay/socks4.h"

// Ties each gateway name to its connect function, SOCKS variant and default port; the empty last
// row leaves name null as the end mark.
const gateway_entry gateway_table[] = {
    {"direct", connect_direct, socks_none, std::nullopt, 0, std::nullopt, 0},
    {".", connect_direct, socks_none, std::nullopt, 0, std::nullopt, 0},
    {"socks", socks4_connect, socks_4, std::nullopt, 1080, std::nullopt, 0},
    {"socks4", socks4_connect, socks_4, std::nullopt, 1080, std::nullopt, 0},
    {"socks4a", socks4_connect, socks_4a, std::nullopt, 1080, std::nullopt, 0},
    {},
};

// Relies on "direct" staying the first row.
const gateway_entry* default_gateway() { return &gateway_table[0]; }
