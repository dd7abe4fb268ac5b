// murknode: a single-machine Murkway node for trying murkgate and for its
// tests. Stores keys in a folder and speaks the node side of MWP on
// 127.0.0.1. This file reads the command line and opens the store; the
// listener and the protocol live in server.cc and protocol.cc.
#include <cstdio>
#include <string>

#include "node/keys.h"
#include "node/log.h"
#include "node/options.h"
#include "node/server.h"
#include "node/store.h"

int main(int argc, char** argv) {
  using namespace murknode;
  node_options options;
  std::string error;
  switch (parse_options(argc, argv, &options, &error)) {
    case parse_outcome::run:
      break;
    case parse_outcome::help:
      std::fputs(usage_text(), stdout);
      return 0;
    case parse_outcome::bad:
      std::fprintf(stderr, "murknode: %s\n%s", error.c_str(), usage_text());
      return 2;
  }
  set_log_level(options.verbosity);
  std::unique_ptr<key_store> store = key_store::open(options.store_dir, &error);
  if (!store) {
    std::fprintf(stderr, "murknode: %s\n", error.c_str());
    return 1;
  }
  // libcrypto sets itself up on first use; do that here, on the main stack,
  // rather than on a connection thread's small one.
  if (sha256_hex("murknode").empty()) {
    std::fprintf(stderr, "murknode: libcrypto offers no SHA-256\n");
    return 1;
  }
  std::string public_key, private_key;
  make_ssk_pair(&public_key, &private_key);
  return run_node(options, *store);
}
