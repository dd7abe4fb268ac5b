// Fixtures of the relay's end-to-end tests: a scripted node that accepts
// murkgate's handshake, origin servers on 127.0.0.2 that record the requests
// they get (the test kit's web peer), and murkgate started with web blocking
// switched off.
#ifndef MURK_TESTS_E2E_RELAY_SUPPORT_H
#define MURK_TESTS_E2E_RELAY_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/node_peer.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/web_peer.h"

namespace relay_test {

using namespace std::chrono_literals;

// Origins live here: 127.0.0.1, localhost and port 8888 belong to the
// node gateway.
inline const std::string origin_host = "127.0.0.2";
inline const std::string block_password = "testpw";

// The kit's node peer: NodeHello to murkgate's opening exchange,
// DataNotFound to any key.
inline std::unique_ptr<murk_test::NodePeer> start_scripted_node() {
  murk_test::NodePeer::Options options;
  options.name = "test";
  return std::make_unique<murk_test::NodePeer>(options);
}

// Origin servers (on origin_host unless told otherwise) and their reading
// of a request come from the test kit.
using Origin = murk_test::WebPeer;
using murk_test::read_request;

// murkgate with its own .murkgaterc in dir, listening, web blocking off.
struct Relay {
  std::unique_ptr<murk_test::NodePeer> node;
  murk_test::RunningGateway gateway;
  int port() const { return gateway.port; }
  std::string exchange(const std::string& request) {
    return murk_test::http_exchange(gateway.port, request);
  }
};

inline Relay start_relay(const murk_test::TempDir& dir, const std::string& rc) {
  Relay relay;
  relay.node = start_scripted_node();
  relay.gateway = murk_test::start_murkgate(dir, relay.node->port(), rc,
                                            {"-w", block_password});
  EXPECT_TRUE(murk_test::wait_for_port(relay.gateway.port, 1s))
      << relay.gateway.process->describe();
  const std::string switched =
      relay.exchange("GET http://murk/noblock?" + block_password + " HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(switched.empty()) << relay.gateway.process->describe();
  return relay;
}

// Starts a copy of murkgate from dir (which holds only what the test put
// there) and waits for its end; returns the exit status.
inline int run_until_exit(const murk_test::TempDir& dir, int node_port,
                          const std::vector<std::string>& args,
                          std::unique_ptr<murk_test::Process>* process) {
  const std::string binary = dir.file("murkgate");
  murk_test::copy_file(murk_test::build_dir() + "/murkgate", binary);
  std::vector<std::string> argv = {binary, "-p", std::to_string(node_port)};
  argv.insert(argv.end(), args.begin(), args.end());
  *process = murk_test::Process::start(argv, dir.path());
  return (*process)->wait(20s);
}

}  // namespace relay_test

#endif  // MURK_TESTS_E2E_RELAY_SUPPORT_H
