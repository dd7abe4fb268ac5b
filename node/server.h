// murknode's listener: binds 127.0.0.1, announces itself, and serves every
// connection on a thread of its own (up to a bound) until SIGINT or SIGTERM,
// then stops the connection threads and returns. The protocol is protocol.h's.
#ifndef MURK_NODE_SERVER_H
#define MURK_NODE_SERVER_H

#include "node/options.h"
#include "node/store.h"

namespace murknode {

// Runs the node on the calling thread. Prints the ready line once listening.
// Returns the process's exit status: 0 after a stop signal, 1 when the port
// cannot be bound (with one line on standard error).
int run_node(const node_options& options, const key_store& store);

}  // namespace murknode

#endif  // MURK_NODE_SERVER_H
