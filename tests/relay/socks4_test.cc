// The SOCKS4/4A exchange against a scripted server: the request bytes of
// both forms, the target chosen (the forward proxy when the rule has one),
// every reply code's errno, replies that are short, long, missing or late,
// and bad entries refused before anything is sent.
#include "relay/socks4.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "relay/conn.h"
#include "request/log.h"
#include "request/parsers.h"
#include "tests/support/log_capture.h"
#include "tests/support/net.h"
#include "tests/support/socks_peer.h"

namespace {

using namespace std::chrono_literals;
using murk_test::CapturedLogStream;
using murk_test::socks_reply;
using murk_test::SocksPeer;
using murk_test::SocksScript;

gateway_entry socks_row(int type, int port, const char* host = "127.0.0.1") {
  gateway_entry row = gateway_table[type == socks_4a ? 4 : 3];
  row.socks_host = host;
  row.socks_port = port;
  return row;
}

parsed_request request_for(const std::string& url) {
  parsed_request request;
  parse_request_line(("GET " + url + " HTTP/1.0").c_str(), &request);
  return request;
}

// The fixed part of a request: version 4, connect, port, address, user id.
std::string socks_bytes(int port, const std::string& address4) {
  std::string bytes = {4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  return bytes + address4 + std::string("anonymous\0", 10);
}

TEST(Socks4Request, BytesOfBothFormsAndTheTargetChosen) {
  struct Case {
    const char* label;
    int type;
    const char* url;
    const char* forward_host;  // a rule's HTTP proxy behind the SOCKS server
    int forward_port;
    std::string bytes;
  };
  const Case cases[] = {
      {"socks4 by address", socks_4, "http://127.0.0.1/", nullptr, 0,
       socks_bytes(80, std::string("\x7f\0\0\x01", 4))},
      {"socks4 resolves names", socks_4, "http://localhost:8080/x", nullptr, 0,
       socks_bytes(8080, std::string("\x7f\0\0\x01", 4))},
      {"socks4 unknown name", socks_4, "http://no-such-host.invalid/", nullptr, 0,
       socks_bytes(80, "\xff\xff\xff\xff")},
      {"socks4a sends the name", socks_4a, "http://h:8000/", nullptr, 0,
       socks_bytes(8000, std::string("\0\0\0\x01", 4)) + std::string("h\0", 2)},
      {"socks4 to the forward proxy", socks_4, "http://web.invalid/", "127.0.0.3", 3128,
       socks_bytes(3128, std::string("\x7f\0\0\x03", 4))},
      {"socks4a to the forward proxy", socks_4a, "http://web.invalid/", "proxy.test", 8000,
       socks_bytes(8000, std::string("\0\0\0\x01", 4)) + std::string("proxy.test\0", 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SocksPeer peer(SocksScript{socks_reply(socks_granted)});
    gateway_entry row = socks_row(c.type, peer.port());
    if (c.forward_host != nullptr) {
      row.forward_host = c.forward_host;
      row.forward_port = c.forward_port;
    }
    const parsed_request request = request_for(c.url);
    connection_state csp;
    const int fd = socks4_connect(&row, &request, &csp);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    close_socket(fd);
    ASSERT_EQ(1u, peer.requests().size());
    EXPECT_EQ(c.bytes, peer.requests()[0]);
  }
}

TEST(Socks4Request, LongestSocks4aNameFitsOneLongerIsRefusedUnsent) {
  for (const size_t name_length : {size_t{493}, size_t{494}}) {
    SCOPED_TRACE(name_length);
    SocksPeer peer(SocksScript{socks_reply(socks_granted)});
    gateway_entry row = socks_row(socks_4a, peer.port());
    row.forward_host = std::string(name_length, 'a');
    row.forward_port = 80;
    const parsed_request request = request_for("http://web.invalid/");
    connection_state csp;
    errno = 0;
    const int fd = socks4_connect(&row, &request, &csp);
    if (name_length == 493) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
      close_socket(fd);
      ASSERT_EQ(1u, peer.requests().size());
      EXPECT_EQ(512u, peer.requests()[0].size());
    } else {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(EINVAL, errno);
      EXPECT_EQ(0, peer.connections());
    }
  }
}

TEST(Socks4Reply, CodesAndMalformedRepliesSetTheirErrors) {
  struct Case {
    const char* label;
    SocksScript script;
    int error;  // 0: granted
    const char* trace;
  };
  const Case cases[] = {
      {"granted", {socks_reply(90)}, 0, ""},
      {"rejected", {socks_reply(91)}, EINVAL,
       " socks4_connect: SOCKS request rejected or failed ..."},
      {"no identd", {socks_reply(92)}, EACCES,
       " socks4_connect: SOCKS request rejected because SOCKS server cannot "
       "connect to identd on the client ..."},
      {"identd mismatch", {socks_reply(93)}, EACCES,
       " socks4_connect: SOCKS request rejected because the client program and "
       "identd report different user-ids ..."},
      {"other code", {socks_reply(95)}, ENOENT,
       " socks4_connect: SOCKS request rejected for reason code 95\n ..."},
      {"code 0", {socks_reply(0)}, ENOENT,
       " socks4_connect: SOCKS request rejected for reason code 0\n ..."},
      {"seven bytes", {socks_reply(90).substr(0, 7)}, EPROTO,
       "SOCKS4 negotiation read failed..."},
      {"nine bytes", {socks_reply(90) + "x"}, EPROTO, "SOCKS4 negotiation read failed..."},
      {"closed unanswered", {""}, EPROTO, "SOCKS4 negotiation read failed..."},
      {"never answers", {"", false}, ETIMEDOUT, "SOCKS4 negotiation read failed..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SocksPeer peer(c.script);
    const gateway_entry row = socks_row(socks_4, peer.port());
    const parsed_request request = request_for("http://127.0.0.2:81/");
    connection_state csp;
    CapturedLogStream log(debug_connections);
    errno = 0;
    const int fd = socks4_connect_waiting(&row, &request, &csp, 300);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << std::strerror(errno);
      close_socket(fd);
    } else {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(c.error, errno) << std::strerror(errno);
    }
    EXPECT_EQ(c.trace, log.text());
  }
}

TEST(Socks4Reply, GrantedSocketLeadsToTheTarget) {
  SocksPeer peer(SocksScript{socks_reply(socks_granted), true,
                             "HTTP/1.0 200 OK\r\n\r\nthrough"});
  const gateway_entry row = socks_row(socks_4, peer.port());
  const parsed_request request = request_for("http://127.0.0.2/");
  connection_state csp;
  const int fd = socks4_connect(&row, &request, &csp);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(murk_test::send_all(fd, "GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ("HTTP/1.0 200 OK\r\n\r\nthrough", murk_test::recv_until_close(fd, 5s));
  close_socket(fd);
  ASSERT_EQ(1u, peer.forwarded().size());
  EXPECT_EQ("GET / HTTP/1.0\r\n\r\n", peer.forwarded()[0]);
}

TEST(Socks4Entry, BadEntriesAndTargetsAreRefusedBeforeAnyConnect) {
  SocksPeer peer(SocksScript{socks_reply(socks_granted)});
  struct Case {
    const char* label;
    gateway_entry row;
    const char* url;
    int error;
    const char* trace;
  };
  gateway_entry no_host = gateway_table[2];
  no_host.socks_port = 0;
  gateway_entry empty_host = socks_row(socks_4, peer.port(), "");
  gateway_entry huge_forward_port = socks_row(socks_4, peer.port());
  huge_forward_port.forward_host = "127.0.0.3";
  huge_forward_port.forward_port = 70000;
  const Case cases[] = {
      {"no host, no port", no_host, "http://127.0.0.2/", EINVAL,
       " socks4_connect: NULL gateway host specified\n"
       " socks4_connect: invalid gateway port specified\n"},
      {"table row without host", gateway_table[2], "http://127.0.0.2/", EINVAL,
       " socks4_connect: NULL gateway host specified\n"},
      {"empty host", empty_host, "http://127.0.0.2/", EINVAL,
       " socks4_connect: NULL gateway host specified\n"},
      {"forward port past 65535", huge_forward_port, "http://127.0.0.2/", ERANGE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const parsed_request request = request_for(c.url);
    connection_state csp;
    CapturedLogStream log(debug_connections);
    errno = 0;
    EXPECT_EQ(-1, socks4_connect(&c.row, &request, &csp));
    EXPECT_EQ(c.error, errno);
    EXPECT_EQ(c.trace, log.text());
  }
  EXPECT_EQ(0, peer.connections());
}

TEST(Socks4Entry, TracesOnlyWithDebugBitTwo) {
  SocksPeer peer(SocksScript{socks_reply(91)});
  const gateway_entry row = socks_row(socks_4, peer.port());
  const parsed_request request = request_for("http://127.0.0.2/");
  connection_state csp;
  CapturedLogStream log(debug_request_lines | debug_header_rules);
  EXPECT_EQ(-1, socks4_connect(&row, &request, &csp));
  EXPECT_EQ("", log.text());
}

}  // namespace
