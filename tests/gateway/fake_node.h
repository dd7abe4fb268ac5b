// The gateway tests' node and browser end, both from the test-peer kit: the
// node peer answering from a table of keys, and answer_of, which reads all a
// call writes to a socket.
#ifndef MURK_TESTS_GATEWAY_FAKE_NODE_H
#define MURK_TESTS_GATEWAY_FAKE_NODE_H

#include "tests/support/net.h"
#include "tests/support/node_peer.h"

namespace gateway_test {

using FakeNode = murk_test::NodePeer;
using murk_test::answer_of;
using murk_test::raise_to;

}  // namespace gateway_test

#endif  // MURK_TESTS_GATEWAY_FAKE_NODE_H
