// The gateway's node handles: every handle the gateway opens a key on is held
// by a gateway_handle, which closes the key left open on it and destroys the
// handle on every way out. What is opened on it is the holder's business.
#ifndef MURK_GATEWAY_NODE_HANDLE_H
#define MURK_GATEWAY_NODE_HANDLE_H

#include <memory>

#include "nodelib/mwp.h"

// Closes the key open on a handle (if any), then destroys the handle.
struct gateway_handle_release {
  void operator()(mwp::NodeHandle* handle) const;
};

// Owns one handle made by new_gateway_handle. Used by one thread at a time.
using gateway_handle = std::unique_ptr<mwp::NodeHandle, gateway_handle_release>;

// A new handle with the gateway's hops-to-live and nothing open. Never null:
// its storage comes from the library's allocator, which waits for memory.
gateway_handle new_gateway_handle();

#endif  // MURK_GATEWAY_NODE_HANDLE_H
