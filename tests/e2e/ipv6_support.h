// Fixtures of the relay's IPv6 tests: a server on any address, IPv6 or
// IPv4, that records the requests it gets; one on [::1] that never answers;
// and murkgate started with a hosts file of the test's own in the place of
// /etc/hosts, so that a name resolves to what the test says (murkgate runs
// in a mount namespace of its own, which needs root).
#ifndef MURK_TESTS_E2E_IPV6_SUPPORT_H
#define MURK_TESTS_E2E_IPV6_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/relay_support.h"
#include "tests/support/net.h"
#include "tests/support/web_peer.h"

namespace ipv6_test {

using namespace std::chrono_literals;

using murk_test::listen_on;

// Serves one connection at a time on host:port: reads a request, records
// it, sends answer and closes. listening() is false when the address could
// not be had.
struct Server : murk_test::WebPeer {
  Server(const std::string& host, int port, std::string answer)
      : WebPeer(murk_test::answer_with(std::move(answer)), true, host, port,
                murk_test::ScriptedPeer::Serving::in_turn) {}
};

// A server on [::1] that never answers (see murk_test::SilentListener).
struct SilentServer : murk_test::SilentListener {
  SilentServer() : SilentListener("::1") {}
};

// A CONNECT through the relay; once the tunnel is up, a request through it.
// The whole answer, the tunnel reply included.
inline std::string tunnel(int relay_port, const std::string& host_port) {
  const int fd = murk_test::connect_tcp(relay_port);
  if (fd < 0) return "(no connection)";
  murk_test::send_all(fd, "CONNECT " + host_port + " HTTP/1.0\r\n\r\n");
  std::string answer = murk_test::recv_line(fd, 10s);
  if (answer.find(" 200 ") != std::string::npos) {
    answer += murk_test::recv_line(fd, 10s);  // Proxy-Agent
    answer += murk_test::recv_line(fd, 10s);  // the blank line
    murk_test::send_all(fd, "GET / HTTP/1.0\r\n\r\n");
  }
  answer += murk_test::recv_until_close(fd, 10s);
  close(fd);
  return answer;
}

inline bool has_loopback_ipv6() {
  const int fd = listen_on("::1", 0, 1);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Whether murkgate can be given a hosts file of its own here.
inline bool can_replace_hosts_file() {
  return std::system("/usr/bin/unshare -m -- true >/dev/null 2>&1") == 0;
}

// relay_test::start_relay, with a hosts file of "localhost" and the lines
// of hosts in place of /etc/hosts for murkgate alone.
inline relay_test::Relay start_relay_with_hosts(const murk_test::TempDir& dir,
                                                const std::string& rc,
                                                const std::string& hosts) {
  relay_test::Relay relay;
  relay.node = relay_test::start_scripted_node();
  const std::string binary = dir.file("murkgate");
  murk_test::copy_file(murk_test::build_dir() + "/murkgate", binary);
  chmod(binary.c_str(), 0755);
  murk_test::copy_file(murk_test::build_dir() + "/gateway.html", dir.file("gateway.html"));
  murk_test::copy_file(murk_test::build_dir() + "/murkgate.acl", dir.file("murkgate.acl"));
  // The node is reached as "localhost".
  murk_test::write_file(dir.file("hosts"), "127.0.0.1 localhost\n" + hosts);
  const std::string node_port = std::to_string(relay.node->port());
  // unshare and sh exec in turn: the process is murkgate's.
  auto argv_for = [&](int port) {
    // A relay door of its own at each start (see murk_test::start_murkgate).
    murk_test::write_file(dir.file(".murkgaterc"), murk_test::with_private_doors(rc, dir));
    return std::vector<std::string>{
        "/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
        "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"", "sh", dir.file("hosts"),
        binary, "-b", std::to_string(port), "-p", node_port, "-w", relay_test::block_password};
  };
  relay.gateway.dir = dir.path();
  relay.gateway.process = murk_test::start_listening(argv_for, dir.path(), &relay.gateway.port);
  EXPECT_TRUE(relay.gateway.process && murk_test::wait_for_port(relay.gateway.port, 5s))
      << (relay.gateway.process ? relay.gateway.process->describe() : "not started");
  const std::string switched = relay.exchange("GET http://murk/noblock?" +
                                              relay_test::block_password + " HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(switched.empty());
  return relay;
}

}  // namespace ipv6_test

#endif  // MURK_TESTS_E2E_IPV6_SUPPORT_H
