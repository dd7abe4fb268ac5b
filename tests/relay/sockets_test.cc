// The socket layer: resolving, the outbound connect and its errors, the
// gateway rows' connect functions and the direct one's choice of target,
// bind and accept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "relay/bind.h"
#include "relay/conn.h"
#include "relay/gateway_connect.h"
#include "relay/socks4.h"
#include "request/parsers.h"
#include "tests/support/net.h"

namespace {

// Runs the address, connect, bind and gateway functions against real loopback sockets and judges
// failures by the return value together with errno. Ports come from free_port, which gives the
// port back before returning it, so each test binds it again or relies on nobody listening there.
// Host names under .invalid are reserved and never resolve, which gives the tests a lookup that
// must fail. The gateway tests go through the rows of gateway_table, calling connect by way of a
// row's own pointer.
TEST(ResolveHost, DottedNamesEmptyAndUnknown) {
  EXPECT_EQ(0u, resolve_host(nullptr));
  EXPECT_EQ(0u, resolve_host(""));
  EXPECT_EQ(htonl(0x7f000002u), resolve_host("127.0.0.2"));
  EXPECT_EQ(htonl(0x7f000001u), resolve_host("localhost"));
  errno = 0;
  EXPECT_EQ(resolve_failed, resolve_host("no-such-host.invalid"));
  EXPECT_EQ(EINVAL, errno);
}

TEST(WriteSocket, NothingToSendMakesNoCall) {
  // An invalid socket shows that no call was made.
  EXPECT_EQ(0, write_socket(-1, "x", 0));
  EXPECT_EQ(0, read_socket(-1, nullptr, 0));
}

TEST(ConnectTo, ErrorsCarryTheirReason) {
  connection_state csp;
  struct Case {
    const char* host;
    int port;
    int error;
  };
  // free_port closes its socket without ever listening on it, so a connect to this port is
  // refused.
  const int closed_port = murk_test::free_port("127.0.0.2");
  // An empty or null host resolves to 0 without an error, yet connect_to must turn both down. Port
  // 70000 is above 65535 and has its own errno, ERANGE, so it can be told from a bad host.
  const Case cases[] = {
      {"no-such-host.invalid", 80, EINVAL},
      {"", 80, EINVAL},
      {nullptr, 80, EINVAL},
      {"127.0.0.2", 70000, ERANGE},
      {"127.0.0.2", closed_port, ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host != nullptr ? c.host : "(null)");
    errno = 0;
    EXPECT_EQ(-1, connect_to(c.host, c.port, &csp));
    EXPECT_EQ(c.error, errno);
  }
}

TEST(ConnectDirect, ForwardHostIsConnectedInsteadOfTheRequestHost) {
  const int listener = bind_port("127.0.0.2", murk_test::free_port("127.0.0.2"));
  ASSERT_GE(listener, 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);

  gateway_entry via_proxy = *default_gateway();
  via_proxy.forward_host = "127.0.0.2";
  via_proxy.forward_port = ntohs(local.sin_port);
  parsed_request request;
  parse_request_line("GET http://no-such-host.invalid/ HTTP/1.0", &request);
  connection_state csp;
  const int fd = connect_function(&via_proxy)(&via_proxy, &request, &csp);
  ASSERT_GE(fd, 0) << strerror(errno);

  std::string peer_text;
  uint32_t peer_addr = 0;
  const int accepted = accept_connection(listener, &peer_text, &peer_addr);
  ASSERT_GE(accepted, 0);
  // The kernel picks the loopback source address; text and number agree.
  EXPECT_EQ(0u, peer_text.rfind("127.", 0));
  EXPECT_EQ(ntohl(inet_addr(peer_text.c_str())), peer_addr);

  errno = 0;
  EXPECT_EQ(-1, connect_function(default_gateway())(default_gateway(), &request, &csp));
  EXPECT_EQ(EINVAL, errno);
  close(accepted);
  close(fd);
  close(listener);
}

// Without TCP_NODELAY a small answer behind another waits out the browser's
// delayed acknowledgement.
TEST(AcceptConnection, BrowserSocketsHaveNoDelay) {
  const int port = murk_test::free_port("127.0.0.2");
  const int listener = bind_port("127.0.0.2", port);
  ASSERT_GE(listener, 0);
  const int browser = murk_test::connect_tcp(port, "127.0.0.2");
  ASSERT_GE(browser, 0);
  std::string peer_text;
  uint32_t peer_addr = 0;
  const int accepted = accept_connection(listener, &peer_text, &peer_addr);
  ASSERT_GE(accepted, 0);
  int no_delay = 0;
  socklen_t size = sizeof no_delay;
  ASSERT_EQ(0, getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size));
  EXPECT_NE(0, no_delay);
  close(accepted);
  close(browser);
  close(listener);
}

TEST(BindPort, PortInUseAndOutOfRange) {
  const int port = murk_test::free_port("127.0.0.2");
  const int first = bind_port("127.0.0.2", port);
  ASSERT_GE(first, 0);
  errno = 0;
  // The first socket is still open here, which is what makes the second bind fail.
  EXPECT_EQ(-1, bind_port("127.0.0.2", port));
  EXPECT_EQ(EADDRINUSE, errno);
  // 65536 is one past the last port. bind_port reports it as EINVAL, where connect_to uses ERANGE.
  EXPECT_EQ(-1, bind_port("127.0.0.2", 65536));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, bind_port("no-such-host.invalid", port + 1));
  EXPECT_EQ(EINVAL, errno);
  close(first);
}

TEST(ConnectFunction, SocksRowsGoThroughSocksAndTheRestDirect) {
  struct Case {
    const char* name;
    gateway_connect connect;
  };
  const Case cases[] = {{"direct", connect_direct}, {".", connect_direct},
                        {"socks", socks4_connect}, {"socks4", socks4_connect},
                        {"socks4a", socks4_connect}};
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_STREQ(c.name, gateway_table[row].name);
    EXPECT_EQ(c.connect, connect_function(&gateway_table[row]));
    ++row;
  }
  // A forward rule's copy keeps its row's way when its hosts are filled in.
  gateway_entry copy = gateway_table[4];
  copy.socks_host = "127.0.0.2";
  copy.forward_host = "127.0.0.3";
  EXPECT_EQ(socks4_connect, connect_function(&copy));
}

}  // namespace
