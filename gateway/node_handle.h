// The gateway's node handles: made by the node library with the gateway's
// hops-to-live. The library's handle owner closes what is left open on a
// handle and releases it on every way out; what is opened on it is the
// holder's business.
#ifndef MURK_GATEWAY_NODE_HANDLE_H
#define MURK_GATEWAY_NODE_HANDLE_H

#include "nodelib/mwp.h"

// A new handle with the gateway's hops-to-live and nothing open. Never null:
// its storage comes from the library's allocator, which waits for memory.
mwp::MwpHandle new_gateway_handle();

#endif  // MURK_GATEWAY_NODE_HANDLE_H
