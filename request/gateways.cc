// The forwarding gateway table.
#include "request/gateways.h"

// default_gateway() returns row 0, so "direct" must stay first. The empty last row has a null name
// and marks the end.
const gateway_entry gateway_table[] = {
    {"direct", socks_none, std::nullopt, 0, std::nullopt, 0},
    {".", socks_none, std::nullopt, 0, std::nullopt, 0},
    {"socks", socks_4, std::nullopt, 1080, std::nullopt, 0},
    {"socks4", socks_4, std::nullopt, 1080, std::nullopt, 0},
    {"socks4a", socks_4a, std::nullopt, 1080, std::nullopt, 0},
    {},
};

const gateway_entry* default_gateway() { return &gateway_table[0]; }
