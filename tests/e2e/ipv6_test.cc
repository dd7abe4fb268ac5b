// IPv6 servers through the relay: reached by their address in brackets and
// by a name that resolves to them, with GET and CONNECT; the Host line kept
// as written; a name's IPv4 address reached when its IPv6 one does not
// answer or is refused by the access list; and SOCKS4, which has no IPv6,
// refusing such a server with a page that says why.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/ipv6_support.h"
#include "tests/support/socks_peer.h"

namespace {

using ipv6_test::Server;

constexpr char over_ipv6[] = "HTTP/1.0 200 OK\r\n\r\nover IPv6";
constexpr char over_ipv4[] = "HTTP/1.0 200 OK\r\n\r\nover IPv4";
constexpr char established[] = "HTTP/1.0 200 Connection established\nProxy-Agent: IQ/2.0.2\n\n";

std::string port_text(int port) { return std::to_string(port); }

// What the browser gets for an answer the relay passed on.
std::string relayed(const std::string& answer) {
  const std::string head = "HTTP/1.0 200 OK\r\n";
  return head + "Connection: close\r\n" + answer.substr(head.size());
}

class Ipv6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ipv6_test::has_loopback_ipv6()) GTEST_SKIP() << "no IPv6 on loopback";
  }
  // murkgate with list as its access list, and hosts (when not empty) as
  // its /etc/hosts.
  void start(const std::string& list, const std::string& hosts = "") {
    murk_test::write_file(dir_.file("acl"), list);
    const std::string rc = "aclfile acl\n" + rc_;
    if (hosts.empty()) {
      relay_ = relay_test::start_relay(dir_, rc);
      return;
    }
    if (!ipv6_test::can_replace_hosts_file()) {
      GTEST_SKIP() << "no mount namespace for a hosts file of the test's own (needs root)";
    }
    relay_ = ipv6_test::start_relay_with_hosts(dir_, rc, hosts);
  }
  void TearDown() override {
    if (HasFailure() && relay_.gateway.process) {
      std::fprintf(stderr, "%s\n", relay_.gateway.process->describe().c_str());
    }
  }
  murk_test::TempDir dir_;
  std::string rc_;
  relay_test::Relay relay_;
};

TEST_F(Ipv6Test, AServerOnIpv6LoopbackIsReachedByItsAddressAndByName) {
  Server server("::1", 0, over_ipv6);
  ASSERT_TRUE(server.listening());
  const std::string at = "[::1]:" + port_text(server.port());
  // Only the IPv6 loopback is open: the bracketed rule is what lets it in.
  start("permit 127.0.0.1 [::1]\n", "::1 v6only.test\n");
  if (IsSkipped() || HasFailure()) return;

  EXPECT_EQ(relayed(over_ipv6),
            relay_.exchange("GET http://" + at + "/p HTTP/1.0\r\nHost: " + at + "\r\n\r\n"));
  EXPECT_EQ(std::string(established) + over_ipv6, ipv6_test::tunnel(relay_.port(), at));
  const std::string by_name = "v6only.test:" + port_text(server.port());
  EXPECT_EQ(relayed(over_ipv6),
            relay_.exchange("GET http://" + by_name + "/n HTTP/1.0\r\nHost: " + by_name +
                            "\r\n\r\n"));
  EXPECT_EQ(std::string(established) + over_ipv6, ipv6_test::tunnel(relay_.port(), by_name));

  const auto requests = server.requests();
  ASSERT_EQ(4u, requests.size());
  // The request line loses its authority; the Host line keeps the brackets.
  EXPECT_EQ(0u, requests[0].find("GET /p HTTP/1.0\r\n")) << requests[0];
  EXPECT_NE(std::string::npos, requests[0].find("\r\nHost: " + at + "\r\n")) << requests[0];
  EXPECT_NE(std::string::npos, requests[2].find("\r\nHost: " + by_name + "\r\n")) << requests[2];

  // Anything else is refused by the list: IPv4 is not covered by [::1].
  Server other("127.0.0.2", 0, over_ipv4);
  const std::string refused =
      relay_.exchange("GET http://127.0.0.2:" + port_text(other.port()) + "/ HTTP/1.0\r\n\r\n");
  EXPECT_NE(std::string::npos, refused.find("Operation not permitted")) << refused;
  EXPECT_TRUE(other.requests().empty());
}

// A name with an IPv6 and an IPv4 address, in the order the resolver gives
// them (loopback ::1 first); a server on each at the same port.
TEST_F(Ipv6Test, ANameIsReachedOnItsIpv4AddressWhenItsIpv6OneDoesNotAnswer) {
  ipv6_test::SilentServer silent;
  ASSERT_TRUE(silent.ready());
  Server answering("127.0.0.2", silent.port(), over_ipv4);
  ASSERT_TRUE(answering.listening());
  start("permit 127.0.0.1\n", "::1 dual.test\n127.0.0.2 dual.test\n");
  if (IsSkipped() || HasFailure()) return;
  const std::string at = "dual.test:" + port_text(silent.port());
  EXPECT_EQ(relayed(over_ipv4), relay_.exchange("GET http://" + at + "/ HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(std::string(established) + over_ipv4, ipv6_test::tunnel(relay_.port(), at));
  EXPECT_EQ(2u, answering.requests().size());
}

TEST_F(Ipv6Test, AnAddressTheListRefusesIsPassedOverForTheNext) {
  Server refused_one("::1", 0, over_ipv6);
  ASSERT_TRUE(refused_one.listening());
  Server permitted("127.0.0.2", refused_one.port(), over_ipv4);
  ASSERT_TRUE(permitted.listening());
  start("permit 127.0.0.1\ndeny 0.0.0.0/0 [::1]\n", "::1 dual.test\n127.0.0.2 dual.test\n");
  if (IsSkipped() || HasFailure()) return;
  EXPECT_EQ(relayed(over_ipv4),
            relay_.exchange("GET http://dual.test:" + port_text(permitted.port()) +
                            "/ HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(refused_one.requests().empty());
  EXPECT_EQ(1u, permitted.requests().size());
}

TEST_F(Ipv6Test, Socks4RefusesAnIpv6ServerWithAPageThatSaysWhySocks4aPassesTheName) {
  murk_test::SocksPeer four(murk_test::SocksScript{murk_test::socks_reply(90)});
  murk_test::SocksPeer four_a(
      murk_test::SocksScript{murk_test::socks_reply(90), true, "HTTP/1.0 200 OK\r\n\r\nvia 4a"});
  murk_test::write_file(dir_.file("forwardfile"),
                        "v6only.test . socks4 127.0.0.1:" + port_text(four.port()) + "\n" +
                        "v6name.test . socks4a 127.0.0.1:" + port_text(four_a.port()) + "\n");
  rc_ = "forwardfile forwardfile\n";
  start("permit 127.0.0.1\n", "::1 v6only.test\n");
  if (IsSkipped() || HasFailure()) return;
  // (An address in brackets is refused the same way: tests/relay.)
  const std::string page = relay_.exchange("GET http://v6only.test/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(0u, page.find("HTTP/1.0 503 Connect failed\n")) << page;
  EXPECT_NE(std::string::npos, page.find("Address family not supported by protocol")) << page;
  EXPECT_EQ(0, four.connections());
  // A name goes to the SOCKS4A server to resolve, whatever its addresses.
  EXPECT_EQ(relayed("HTTP/1.0 200 OK\r\n\r\nvia 4a"),
            relay_.exchange("GET http://v6name.test/ HTTP/1.0\r\n\r\n"));
}

}  // namespace
