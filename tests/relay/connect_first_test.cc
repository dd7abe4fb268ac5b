// Outbound connects over IPv6 and IPv4: every address a name resolves to,
// tried in turn with a stagger when one does not answer, within one
// deadline; and SOCKS4, which has no IPv6, refusing an IPv6 server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "relay/conn.h"
#include "relay/socks4.h"
#include "request/parsers.h"
#include "request/resolve.h"
#include "tests/support/net.h"
#include "tests/support/socks_peer.h"

namespace {

net_address address_of(const std::string& text) {
  std::vector<net_address> addresses;
  EXPECT_EQ(0, resolve_addresses(text.c_str(), &addresses)) << text;
  return addresses.empty() ? net_address{} : addresses[0];
}

using murk_test::listen_on;
using murk_test::port_of;

std::string peer_text(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "(none)";
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  }
  return text;
}

// An IPv6 server on [::1] that does not answer: its one-place queue is
// held by a connection nobody accepts, so a further connect gets no reply
// and waits, as it would behind a route that drops everything. Beside it, on
// the same port, an IPv4 server on 127.0.0.2 that answers.
class Blackhole : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int tries = 0; tries < 20 && answering_ < 0; ++tries) {
      close_all();
      silent_ = std::make_unique<murk_test::SilentListener>("::1");
      if (!silent_->ready()) GTEST_SKIP() << "no IPv6 on loopback: " << strerror(errno);
      port_ = silent_->port();
      answering_ = listen_on("127.0.0.2", port_, 8);
    }
    ASSERT_GE(answering_, 0);
  }
  void TearDown() override { close_all(); }
  void close_all() {
    silent_.reset();
    if (answering_ >= 0) close(answering_);
    answering_ = -1;
  }
  // Whether a connection reached the IPv4 server (accepted and closed).
  bool answered() {
    pollfd waiting{answering_, POLLIN, 0};
    if (poll(&waiting, 1, 5000) != 1) return false;
    const int fd = accept(answering_, nullptr, nullptr);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
  std::unique_ptr<murk_test::SilentListener> silent_;
  int answering_ = -1;
  int port_ = 0;
};

TEST_F(Blackhole, AnAddressThatDoesNotAnswerIsPassedOverForTheNextAfterTheStagger) {
  // The deadline far beyond the stagger: only the second attempt, started
  // while the first still waits, can connect before it.
  const int fd = connect_first({address_of("::1"), address_of("127.0.0.2")}, port_, 20000,
                               connect_attempt_delay_ms);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ("127.0.0.2", peer_text(fd));
  // What the relay expects of its server socket: blocking, no coalescing.
  EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
  int no_delay = 0;
  socklen_t size = sizeof no_delay;
  ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size));
  EXPECT_NE(0, no_delay);
  EXPECT_TRUE(answered());
  close(fd);
}

TEST_F(Blackhole, NoAddressAnsweringWithinTheDeadlineTimesOut) {
  errno = 0;
  EXPECT_EQ(-1, connect_first({address_of("::1")}, port_, 300, connect_attempt_delay_ms));
  EXPECT_EQ(ETIMEDOUT, errno);
  // The deadline covers every attempt, the staggered ones too.
  errno = 0;
  EXPECT_EQ(-1, connect_first({address_of("::1"), address_of("::1")}, port_, 300, 100));
  EXPECT_EQ(ETIMEDOUT, errno);
}

TEST(ConnectFirst, AFailedAttemptHandsOnAtOnceAndTheLastErrorIsReported) {
  const int answering = listen_on("127.0.0.2", 0, 8);
  ASSERT_GE(answering, 0);
  const int port = port_of(answering);
  // Nothing listens on [::1] at that port: refused at once. A stagger as
  // long as the deadline shows the next address was not kept waiting.
  const int fd =
      connect_first({address_of("::1"), address_of("127.0.0.2")}, port, 5000, 5000);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ("127.0.0.2", peer_text(fd));
  close(fd);
  close(answering);

  errno = 0;
  EXPECT_EQ(-1, connect_first({address_of("::1"), address_of("127.0.0.2")}, port, 5000, 5000));
  EXPECT_EQ(ECONNREFUSED, errno);
  errno = 0;
  EXPECT_EQ(-1, connect_first({}, port, 5000, 5000));
  EXPECT_EQ(EINVAL, errno);
}

TEST(ConnectTo, ReachesAnIpv6ServerByItsAddress) {
  const int listener = listen_on("::1", 0, 8);
  if (listener < 0) GTEST_SKIP() << "no IPv6 on loopback";
  const int fd = connect_to("::1", port_of(listener), nullptr);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ("::1", peer_text(fd));
  close(fd);
  close(listener);
}

TEST(ResolveAddresses, LiteralsNamesAndFailures) {
  std::vector<net_address> addresses;
  ASSERT_EQ(0, resolve_addresses("2001:db8::1", &addresses));
  ASSERT_EQ(1u, addresses.size());
  EXPECT_TRUE(addresses[0].ipv6);
  EXPECT_EQ(0x20, addresses[0].bytes[0]);
  EXPECT_EQ(0x01, addresses[0].bytes[15]);
  ASSERT_EQ(0, resolve_addresses("127.1", &addresses));
  ASSERT_EQ(1u, addresses.size());
  EXPECT_FALSE(addresses[0].ipv6);
  EXPECT_EQ(htonl(0x7f000001u), resolve_host("127.1"));
  ASSERT_EQ(0, resolve_addresses("localhost", &addresses));
  bool ipv4_loopback = false;
  for (const net_address& a : addresses) ipv4_loopback |= !a.ipv6 && a.bytes[0] == 127;
  EXPECT_TRUE(ipv4_loopback);

  // In brackets, as a URI writes it, an IPv6 address is one too.
  ASSERT_EQ(0, resolve_addresses("[::1]", &addresses));
  ASSERT_EQ(1u, addresses.size());
  EXPECT_TRUE(addresses[0].ipv6);
  EXPECT_EQ(1, addresses[0].bytes[15]);

  for (const char* name : {"", "no-such-host.invalid", "[127.0.0.1]", "[::1"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(-1, resolve_addresses(name, &addresses));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(addresses.empty());
  }
  errno = 0;
  EXPECT_EQ(-1, resolve_addresses(nullptr, &addresses));
  EXPECT_EQ(EINVAL, errno);
  // What can only be IPv4 gets no IPv6 address.
  errno = 0;
  EXPECT_EQ(resolve_failed, resolve_host("::1"));
  EXPECT_EQ(EPROTOTYPE, errno);
}

TEST(Socks4Connect, AnIpv6ServerIsRefusedBeforeAnythingIsSent) {
  for (const int type : {socks_4, socks_4a}) {
    SCOPED_TRACE(type);
    murk_test::SocksPeer peer(murk_test::SocksScript{murk_test::socks_reply(socks_granted)});
    gateway_entry row = gateway_table[type == socks_4a ? 4 : 3];
    row.socks_host = "127.0.0.1";
    row.socks_port = peer.port();
    parsed_request request;
    parse_request_line("GET http://[2001:db8::1]:8080/ HTTP/1.0", &request);
    connection_state csp;
    errno = 0;
    EXPECT_EQ(-1, socks4_connect(&row, &request, &csp));
    EXPECT_EQ(EAFNOSUPPORT, errno);
    EXPECT_EQ(0, peer.connections());
  }
}

}  // namespace
