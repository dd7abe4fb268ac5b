// A node for the benchmarks that run murkgate without a real one: the test
// kit's node peer on 127.0.0.1:PORT, answering murkgate's opening exchange
// with NodeHello and any key with DataNotFound, until it is ended by a
// signal.
//
//   node_peer PORT
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/node_peer.h"

int main(int argc, char** argv) {
  const int port = argc == 2 ? std::atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: node_peer PORT\n");
    return 2;
  }
  murk_test::NodePeer::Options options;
  options.port = port;
  options.name = "bench";
  options.record = false;  // it serves for as long as the benchmark runs
  murk_test::NodePeer node(options);
  if (!node.listening()) {
    std::fprintf(stderr, "node_peer: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  for (;;) pause();
}
