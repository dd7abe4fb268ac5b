// The access control list end to end: browsers permitted and refused by
// their address, destinations by address, bits and port, the latest matching
// line deciding and no match refusing, CONNECT alike; a list that fails to
// load ending the process, at start and at a later connection; and the list
// we ship, against the loopback spellings a page can make a browser ask for,
// in IPv4 and IPv6.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/ipv6_support.h"
#include "tests/e2e/relay_support.h"

namespace {

using namespace std::chrono_literals;
using ipv6_test::tunnel;
using relay_test::Origin;
using relay_test::origin_host;

constexpr char refused_text[] = "failed: Operation not permitted.";
// What the browser gets from the servers below, through the relay.
constexpr char reached_reply[] = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nreached";

std::string port_text(int port) { return std::to_string(port); }

std::string get(const std::string& host_port, const std::string& path = "/") {
  return "GET http://" + host_port + path + " HTTP/1.0\r\n\r\n";
}

Origin::Answer answer_ok() {
  return [](int fd, const std::string&) {
    murk_test::send_all(fd, "HTTP/1.0 200 OK\r\n\r\nreached");
  };
}

// One exchange from a browser whose socket is bound to source first.
std::string exchange_from(const std::string& source, int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    close(fd);
    return "(no connection)";
  }
  murk_test::send_all(fd, request);
  std::string reply = murk_test::recv_until_close(fd, 10s);
  close(fd);
  return reply;
}

// Moves a file's modification time on, so the next connection reloads it
// whatever second it was written in.
void touch_later(const std::string& path, int seconds) {
  struct stat status {};
  ASSERT_EQ(0, stat(path.c_str(), &status));
  const timespec times[2] = {{status.st_mtime + seconds, 0}, {status.st_mtime + seconds, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

bool refused(const std::string& reply) {
  return reply.find("HTTP/1.0 503 Connect failed\n") == 0 &&
         reply.find(refused_text) != std::string::npos;
}

class AccessTest : public ::testing::Test {
 protected:
  void start(const std::string& list, const std::string& rc = "aclfile acl\n") {
    murk_test::write_file(dir_.file("acl"), list);
    relay_ = relay_test::start_relay(dir_, rc);
  }
  void TearDown() override {
    if (HasFailure() && relay_.gateway.process) {
      std::fprintf(stderr, "%s\n", relay_.gateway.process->describe().c_str());
    }
  }
  murk_test::TempDir dir_;
  relay_test::Relay relay_;
};

TEST_F(AccessTest, BrowsersArePermittedByTheirAddress) {
  Origin origin(answer_ok());
  start("permit 127.0.0.1\n");
  const std::string host_port = origin_host + ":" + port_text(origin.port());
  EXPECT_EQ(reached_reply,
            exchange_from("127.0.0.1", relay_.port(), get(host_port)));
  const std::string other = exchange_from("127.0.0.5", relay_.port(), get(host_port));
  EXPECT_TRUE(refused(other)) << other;
  EXPECT_NE(std::string::npos, other.find("TCP connection to '" + host_port + "' failed"));
  EXPECT_EQ(1u, origin.requests().size());
}

TEST_F(AccessTest, DestinationsByAddressBitsAndPortLatestLineDeciding) {
  Origin near_a(answer_ok());
  Origin near_b(answer_ok());
  murk_test::ScriptedPeer same_net(
      [](int fd, int) {
        relay_test::read_request(fd);
        murk_test::send_all(fd, "HTTP/1.0 200 OK\r\n\r\nreached");
      },
      "127.0.0.4");
  murk_test::ScriptedPeer other_net(
      [](int fd, int) {
        relay_test::read_request(fd);
        murk_test::send_all(fd, "HTTP/1.0 200 OK\r\n\r\nreached");
      },
      "127.0.1.2");
  start("permit 127.0.0.1 127.0.0.0/24\n"
        "deny   127.0.0.1 127.0.0.2:" + port_text(near_b.port()) + "\n");
  struct Case {
    std::string host_port;
    bool allowed;
  };
  const Case cases[] = {
      {origin_host + ":" + port_text(near_a.port()), true},
      {origin_host + ":" + port_text(near_b.port()), false},  // the later line
      {"127.0.0.4:" + port_text(same_net.port()), true},      // within /24
      {"127.0.1.2:" + port_text(other_net.port()), false},    // no line matches
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_port);
    const std::string reply = relay_.exchange(get(c.host_port));
    if (c.allowed) {
      EXPECT_EQ(reached_reply, reply);
    } else {
      EXPECT_TRUE(refused(reply)) << reply;
    }
    const std::string tunneled = tunnel(relay_.port(), c.host_port);
    if (c.allowed) {
      EXPECT_EQ("HTTP/1.0 200 Connection established\nProxy-Agent: IQ/2.0.2\n\n"
                "HTTP/1.0 200 OK\r\n\r\nreached",
                tunneled);
    } else {
      EXPECT_TRUE(refused(tunneled)) << tunneled;
    }
  }
  EXPECT_EQ(0, other_net.connections());
  EXPECT_TRUE(near_b.requests().empty());
}

TEST_F(AccessTest, ListThatTurnsBadWhileRunningEndsTheProcessAtTheNextConnection) {
  Origin origin(answer_ok());
  start("permit 127.0.0.1\n");
  EXPECT_EQ(reached_reply,
            relay_.exchange(get(origin_host + ":" + port_text(origin.port()))));
  murk_test::write_file(dir_.file("acl"), "permit 127.0.0.1\npermit 127.0.0.1/33\n");
  touch_later(dir_.file("acl"), 5);
  relay_.exchange(get(origin_host + ":" + port_text(origin.port())));
  EXPECT_EQ(1, relay_.gateway.process->wait(10s));
  EXPECT_NE(std::string::npos,
            relay_.gateway.process->output().find(
                "murkgate: can't load access control list 'acl': Invalid argument\n"
                "murkgate: a loader failed - must exit\n"));
  EXPECT_EQ(1u, origin.requests().size());
}

TEST(AccessListLoad, BadListEndsTheProcessAtStart) {
  struct Case {
    const char* list;  // null: no file
    std::string output;
  };
  const Case cases[] = {
      {"permit 127.0.0.1\nallow 10.1.2.3\n",
       "murkgate: can't load access control list 'acl': Invalid argument\n"},
      {"permit no-such-host.invalid\n",
       "murkgate: can't resolve address for no-such-host.invalid\n"
       "murkgate: can't load access control list 'acl': Invalid argument\n"},
      {nullptr, "murkgate: can't load access control list 'acl': No such file or directory\n"},
  };
  auto node = relay_test::start_scripted_node();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list != nullptr ? c.list : "(missing)");
    murk_test::TempDir dir;
    murk_test::write_file(dir.file(".murkgaterc"), "aclfile acl\n");
    if (c.list != nullptr) murk_test::write_file(dir.file("acl"), c.list);
    std::unique_ptr<murk_test::Process> process;
    EXPECT_EQ(1, relay_test::run_until_exit(
                     dir, node->port(), {"-b", port_text(murk_test::free_port())}, &process));
    EXPECT_NE(std::string::npos, process->output().find(c.output)) << process->describe();
  }
}

// The configuration we ship: every loopback spelling of this machine and the
// node's port are refused on the address actually connected, and a server on
// 127.0.0.2 is reached once the list's own comment is followed.
TEST_F(AccessTest, ShippedListKeepsPagesAwayFromThisMachine) {
  const std::string shipped_rc = murk_test::read_file(murk_test::build_dir() + "/.murkgaterc");
  ASSERT_NE(std::string::npos, shipped_rc.find("\naclfile murkgate.acl"));
  // A web service on the user's own machine, and an ordinary server.
  murk_test::ScriptedPeer local_service(
      [](int fd, int) { murk_test::send_all(fd, "HTTP/1.0 200 OK\r\n\r\nlocal secret"); });
  Origin server(answer_ok());
  relay_ = relay_test::start_relay(dir_, shipped_rc);

  const std::string port = port_text(local_service.port());
  for (const char* host : {"127.1", "2130706433", "0", "LOCALHOST", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    const std::string reply = relay_.exchange(get(std::string(host) + ":" + port));
    EXPECT_TRUE(refused(reply)) << reply;
  }
  for (const char* target : {"127.1:8481", "127.0.0.2:8481"}) {
    SCOPED_TRACE(target);
    const std::string reply = tunnel(relay_.port(), target);
    EXPECT_TRUE(refused(reply)) << reply;
  }
  EXPECT_EQ(0, local_service.connections());

  const std::string server_at = origin_host + ":" + port_text(server.port());
  EXPECT_TRUE(refused(relay_.exchange(get(server_at))));
  // The list's comment: a permit line below the deny lines opens one service.
  const std::string list = murk_test::read_file(dir_.file("murkgate.acl"));
  ASSERT_NE(std::string::npos, list.find("#permit 127.0.0.0/8  127.0.0.1:3000"));
  murk_test::write_file(dir_.file("murkgate.acl"),
                        list + "permit 127.0.0.0/8  " + server_at + "\n");
  touch_later(dir_.file("murkgate.acl"), 5);
  EXPECT_EQ(reached_reply, relay_.exchange(get(server_at)));
  EXPECT_EQ(1u, server.requests().size());
  EXPECT_TRUE(refused(relay_.exchange(get("127.1:" + port))));
}

// The list we ship against IPv6: this machine's IPv6 loopback, the
// unspecified address (which connects to this machine), the IPv4 loopback
// written as IPv6, and names that resolve to ::1 are all refused, with a
// service listening on both loopbacks at one port.
TEST_F(AccessTest, ShippedListKeepsPagesAwayFromThisMachineOverIpv6) {
  if (!ipv6_test::has_loopback_ipv6()) GTEST_SKIP() << "no IPv6 on loopback";
  std::unique_ptr<ipv6_test::Server> on_ipv4;
  std::unique_ptr<ipv6_test::Server> on_ipv6;
  for (int tries = 0; tries < 20 && !(on_ipv6 && on_ipv6->listening()); ++tries) {
    on_ipv4 = std::make_unique<ipv6_test::Server>("127.0.0.1", 0, "HTTP/1.0 200 OK\r\n\r\nsecret");
    on_ipv6 = std::make_unique<ipv6_test::Server>("::1", on_ipv4->port(),
                                                  "HTTP/1.0 200 OK\r\n\r\nsecret");
  }
  ASSERT_TRUE(on_ipv6->listening());
  const std::string shipped_rc = murk_test::read_file(murk_test::build_dir() + "/.murkgaterc");
  std::vector<std::string> hosts = {"[::1]", "[::]", "[::ffff:127.0.0.1]",
                                    "[0:0:0:0:0:ffff:7f00:1]", "[::ffff:0.0.0.0]"};
  if (ipv6_test::can_replace_hosts_file()) {
    relay_ = ipv6_test::start_relay_with_hosts(
        dir_, shipped_rc, "::1 v6only.test\n::1 dual.test\n127.0.0.1 dual.test\n");
    hosts.insert(hosts.end(), {"v6only.test", "dual.test"});
  } else {
    std::fprintf(stderr, "no mount namespace for a hosts file: names not tried\n");
    relay_ = relay_test::start_relay(dir_, shipped_rc);
  }
  const std::string port = port_text(on_ipv6->port());
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    const std::string reply = relay_.exchange(get(host + ":" + port));
    EXPECT_TRUE(refused(reply)) << reply;
    const std::string tunneled = tunnel(relay_.port(), host + ":" + port);
    EXPECT_TRUE(refused(tunneled)) << tunneled;
  }
  EXPECT_TRUE(on_ipv4->requests().empty());
  EXPECT_TRUE(on_ipv6->requests().empty());
}

}  // namespace
