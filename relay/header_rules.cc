// The header rule rows. None are in yet: every header line passes unchanged
// and nothing is added.
#include "relay/header_rules.h"

const header_rule client_header_rules[] = {
    {nullptr, 0, nullptr},
};

const header_rule server_header_rules[] = {
    {nullptr, 0, nullptr},
};

const header_adder client_header_adders[] = {nullptr};

const header_adder no_header_adders[] = {nullptr};
