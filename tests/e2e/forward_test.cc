// Forwarding end to end: murkgate reaching origins on 127.0.0.2 through the
// real programs users forward through (tinyproxy, danted's SOCKS4, an ssh
// client's SOCKS4A), through a SOCKS server and then an HTTP proxy, and
// through a scripted SOCKS server that shows the request bytes and refuses
// on demand; and the forward file's load failures and skipped lines.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/relay_support.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/socks_peer.h"

namespace {

using namespace std::chrono_literals;
using murk_test::socks_reply;
using murk_test::SocksPeer;
using murk_test::SocksScript;
using relay_test::Origin;
using relay_test::origin_host;

constexpr char origin_body[] = "hello from the origin";

std::string origin_answer() {
  return std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n") + origin_body;
}

Origin::Answer answer_hello() {
  return [](int fd, const std::string&) { murk_test::send_all(fd, origin_answer()); };
}

std::string port_text(int port) { return std::to_string(port); }

std::string origin_url(const Origin& origin, const std::string& path) {
  return "http://" + origin_host + ":" + port_text(origin.port()) + path;
}

std::string get(const std::string& url) { return "GET " + url + " HTTP/1.0\r\n\r\n"; }

class ForwardTest : public ::testing::Test {
 protected:
  void start(const std::string& forward_file, const std::string& rc = "") {
    murk_test::write_file(dir_.file("forwardfile"), forward_file);
    relay_ = relay_test::start_relay(dir_, "forwardfile forwardfile\n" + rc);
  }
  // As start, with an access list that lets murkgate connect to the
  // forwarders at these addresses only: whatever reaches the origin came
  // through them.
  void start_only_through(const std::string& forward_file,
                          const std::vector<std::string>& forwarders) {
    std::string list;
    for (const std::string& at : forwarders) list += "permit 127.0.0.1 " + at + "\n";
    murk_test::write_file(dir_.file("acl"), list);
    start(forward_file, "aclfile acl\n");
    // No rule covers this host: it would be connected directly.
    const std::string direct = relay_.exchange(get("http://127.0.0.4:80/"));
    EXPECT_NE(std::string::npos, direct.find("failed: Operation not permitted.")) << direct;
  }
  void TearDown() override {
    if (HasFailure() && relay_.gateway.process) {
      std::fprintf(stderr, "%s\n", relay_.gateway.process->describe().c_str());
    }
  }
  murk_test::TempDir dir_;
  relay_test::Relay relay_;
};

// A loopback address on which port is free now. A forward host without a
// port is reached on 8000, a port no test can choose; this test runs in
// other checkouts on the machine at the same time, so each run looks for an
// address of its own, starting from one its process id picks.
std::string loopback_with_free_port(int port) {
  for (int i = 0; i < 250; ++i) {
    const std::string host = "127.0.80." + std::to_string(3 + (getpid() + i) % 250);
    if (murk_test::can_bind(host, port)) return host;
  }
  return "127.0.0.3";
}

// tinyproxy, with the proxy's port given and without (then on 8000). The
// request line reaches the proxy whole.
TEST_F(ForwardTest, ThroughTinyproxyWithAndWithoutItsPort) {
  murk_test::TempDir peer_dir;
  murk_test::TempDir default_dir;
  peer_test::Peer explicit_port =
      peer_test::start_tinyproxy(peer_dir, "127.0.0.1", murk_test::free_port());
  REQUIRE_PEER(explicit_port);
  const std::string default_host = loopback_with_free_port(8000);
  peer_test::Peer default_port = peer_test::start_tinyproxy(default_dir, default_host, 8000);
  REQUIRE_PEER(default_port);
  Origin origin(answer_hello());
  const std::string at = origin_host + ":" + port_text(origin.port());
  start_only_through(at + "/given 127.0.0.1:" + port_text(explicit_port.port) + " direct .\n" +
                         at + "/default " + default_host + " direct .\n",
                     {"127.0.0.1:" + port_text(explicit_port.port), default_host + ":8000"});

  struct Case {
    const char* path;
    const peer_test::Peer* proxy;
  };
  for (const Case& c : {Case{"/given/a?q=1", &explicit_port}, Case{"/default/b", &default_port}}) {
    SCOPED_TRACE(c.path);
    const std::string reply = relay_.exchange(get(origin_url(origin, c.path)));
    EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK\r\n")) << reply << c.proxy->describe();
    EXPECT_NE(std::string::npos, reply.find("\r\n\r\n" + std::string(origin_body))) << reply;
    EXPECT_NE(std::string::npos,
              c.proxy->log_text().find("GET " + origin_url(origin, c.path) + " HTTP/1.0"))
        << c.proxy->describe();
  }
  const std::vector<std::string> requests = origin.requests();
  ASSERT_EQ(2u, requests.size());
  for (const std::string& request : requests) {
    EXPECT_NE(std::string::npos, request.find("tinyproxy")) << request;  // its Via line
  }
}

TEST_F(ForwardTest, ThroughDantedBySocks4) {
  murk_test::TempDir peer_dir;
  peer_test::Peer socks = peer_test::start_danted(peer_dir);
  REQUIRE_PEER(socks);
  Origin origin(answer_hello());
  start_only_through(origin_host + " . socks4 127.0.0.1:" + port_text(socks.port) + "\n",
                     {"127.0.0.1:" + port_text(socks.port)});
  const std::string reply = relay_.exchange(get(origin_url(origin, "/four")));
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK\r\n")) << reply << socks.describe();
  ASSERT_EQ(1u, origin.requests().size());
  EXPECT_EQ(0u, origin.requests()[0].find("GET /four HTTP/1.0\r\n")) << origin.requests()[0];
  // danted's log names the target it connected to, as address.port.
  EXPECT_NE(std::string::npos,
            socks.log_text().find(origin_host + "." + port_text(origin.port())))
      << socks.describe();
}

// danted takes SOCKS4A's 0.0.0.1 literally; an ssh client's dynamic forward
// resolves the name it is sent.
TEST_F(ForwardTest, ThroughSshDynamicForwardBySocks4a) {
  murk_test::TempDir peer_dir;
  std::unique_ptr<peer_test::SshSocks> socks = peer_test::start_ssh_socks(peer_dir);
  REQUIRE_PEER(*socks);
  Origin origin(answer_hello());
  start_only_through(origin_host + " . socks4a 127.0.0.1:" + port_text(socks->port) + "\n",
                     {"127.0.0.1:" + port_text(socks->port)});
  for (const char* path : {"/4a/one", "/4a/two"}) {
    SCOPED_TRACE(path);
    const std::string reply = relay_.exchange(get(origin_url(origin, path)));
    EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK\r\n")) << reply << socks->describe();
    EXPECT_NE(std::string::npos, reply.find(origin_body)) << reply;
  }
  ASSERT_EQ(2u, origin.requests().size());
  EXPECT_EQ(0u, origin.requests()[1].find("GET /4a/two HTTP/1.0\r\n"));
}

// A socks rule with a forward host: danted is asked for tinyproxy, and
// tinyproxy gets the request line whole.
TEST_F(ForwardTest, ThroughSocksThenHttpProxy) {
  murk_test::TempDir socks_dir;
  murk_test::TempDir proxy_dir;
  peer_test::Peer socks = peer_test::start_danted(socks_dir);
  REQUIRE_PEER(socks);
  peer_test::Peer proxy =
      peer_test::start_tinyproxy(proxy_dir, "127.0.0.1", murk_test::free_port());
  REQUIRE_PEER(proxy);
  Origin origin(answer_hello());
  start_only_through(origin_host + " 127.0.0.1:" + port_text(proxy.port) + " socks 127.0.0.1:" +
                         port_text(socks.port) + "\n",
                     {"127.0.0.1:" + port_text(socks.port)});
  const std::string url = origin_url(origin, "/chain");
  const std::string reply = relay_.exchange(get(url));
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK\r\n")) << reply << socks.describe()
                                                   << proxy.describe();
  EXPECT_NE(std::string::npos, proxy.log_text().find("GET " + url + " HTTP/1.0"))
      << proxy.describe();
  EXPECT_NE(std::string::npos, socks.log_text().find("127.0.0.1." + port_text(proxy.port)))
      << socks.describe();
  EXPECT_EQ(1u, origin.requests().size());
}

// The exact request bytes of both forms: SOCKS4 carries the address murkgate
// resolved, SOCKS4A the name, which murkgate does not resolve itself.
TEST_F(ForwardTest, SocksRequestBytesOfBothForms) {
  const std::string granted_page = "HTTP/1.0 200 OK\r\n\r\nvia socks";
  const std::string relayed_page = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nvia socks";
  SocksPeer four(SocksScript{socks_reply(90), true, granted_page});
  SocksPeer four_a(SocksScript{socks_reply(90), true, granted_page});
  SocksPeer four_a_proxy(SocksScript{socks_reply(90), true, granted_page});
  const int origin_port = murk_test::free_port("127.0.0.2");
  start(origin_host + " . socks4 127.0.0.1:" + port_text(four.port()) + "\n" +
        "web.test . socks4a 127.0.0.1:" + port_text(four_a.port()) + "\n" +
        "other.test proxy.test:3128 socks4a 127.0.0.1:" + port_text(four_a_proxy.port()) + "\n");

  EXPECT_EQ(relayed_page,
            relay_.exchange(get("http://127.0.0.2:" + port_text(origin_port) + "/x")));
  EXPECT_EQ(relayed_page, relay_.exchange(get("http://web.test:81/y")));
  EXPECT_EQ(relayed_page, relay_.exchange(get("http://other.test/z")));

  const std::string user = std::string("anonymous\0", 10);
  const std::string four_bytes =
      std::string{4, 1, static_cast<char>(origin_port >> 8),
                  static_cast<char>(origin_port & 0xff), 127, 0, 0, 2} + user;
  ASSERT_EQ(1u, four.requests().size());
  EXPECT_EQ(four_bytes, four.requests()[0]);
  ASSERT_EQ(1u, four_a.requests().size());
  EXPECT_EQ(std::string("\x04\x01\x00\x51\x00\x00\x00\x01", 8) + user +
                std::string("web.test\0", 9),
            four_a.requests()[0]);
  ASSERT_EQ(1u, four_a_proxy.requests().size());
  EXPECT_EQ(std::string("\x04\x01\x0c\x38\x00\x00\x00\x01", 8) + user +
                std::string("proxy.test\0", 11),
            four_a_proxy.requests()[0]);
  // Short request line to the server itself; the whole line to a proxy.
  ASSERT_EQ(1u, four.forwarded().size());
  EXPECT_EQ(0u, four.forwarded()[0].find("GET /x HTTP/1.0\r\n"));
  ASSERT_EQ(1u, four_a_proxy.forwarded().size());
  EXPECT_EQ(0u, four_a_proxy.forwarded()[0].find("GET http://other.test/z HTTP/1.0\r\n"));
}

TEST_F(ForwardTest, SocksRefusalsGetTheirPagesAndLogLines) {
  struct Case {
    const char* label;
    SocksScript script;
    std::string status;  // the page's status line
    std::string text;    // what the page says
    std::string trace;   // the SOCKS log line
  };
  const std::vector<Case> cases = {
      {"91", {socks_reply(91)}, "HTTP/1.0 404 Non-existent domain",
       "No such domain: 127.0.0.2", " socks4_connect: SOCKS request rejected or failed ..."},
      {"92", {socks_reply(92)}, "HTTP/1.0 503 Connect failed", "failed: Permission denied.",
       " socks4_connect: SOCKS request rejected because SOCKS server cannot connect to "
       "identd on the client ..."},
      {"93", {socks_reply(93)}, "HTTP/1.0 503 Connect failed", "failed: Permission denied.",
       " socks4_connect: SOCKS request rejected because the client program and identd "
       "report different user-ids ..."},
      {"99", {socks_reply(99)}, "HTTP/1.0 503 Connect failed",
       "failed: No such file or directory.",
       " socks4_connect: SOCKS request rejected for reason code 99\n ..."},
      {"short", {socks_reply(90).substr(0, 5)}, "HTTP/1.0 503 Connect failed",
       "failed: Protocol error.", "SOCKS4 negotiation read failed..."},
  };
  std::vector<std::unique_ptr<SocksPeer>> peers;
  std::string rules;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<SocksPeer>(c.script));
    rules += origin_host + "/" + c.label + " . socks4 127.0.0.1:" +
             port_text(peers.back()->port()) + "\n";
  }
  start(rules, "debug 2\n");
  const int origin_port = murk_test::free_port("127.0.0.2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string host_port = origin_host + ":" + port_text(origin_port);
    const std::string reply = relay_.exchange(get("http://" + host_port + "/" + c.label));
    EXPECT_EQ(0u, reply.find(c.status + "\nContent-Type: text/html\n\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find(c.text)) << reply;
    EXPECT_TRUE(relay_.gateway.process->wait_for_output(c.trace, 5s));
    EXPECT_TRUE(relay_.gateway.process->wait_for_output(
        "murkgate: connect to: " + host_port + " failed: ", 5s));
  }
}

TEST_F(ForwardTest, LinesWithOtherThanFourFieldsAreReportedAndSkipped) {
  SocksPeer socks(SocksScript{socks_reply(90), true, "HTTP/1.0 200 OK\r\n\r\nskipped past"});
  start("# comment line\n"
        "\n"
        "x.test . direct\n"
        "127.0.0.2 . socks4 127.0.0.1:" + port_text(socks.port()) + " extra\n"
        "  ~127.0.0.2   .  socks4  127.0.0.1:" + port_text(socks.port()) + "  # tail\n"
        "   \n");
  EXPECT_EQ("HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nskipped past",
            relay_.exchange(get("http://127.0.0.2:" +
                                port_text(murk_test::free_port("127.0.0.2")) + "/")));
  const std::string errors = relay_.gateway.process->errors();
  EXPECT_NE(std::string::npos, errors.find("error in forwardfile: x.test . direct\n"));
  EXPECT_NE(std::string::npos,
            errors.find("error in forwardfile: 127.0.0.2 . socks4 127.0.0.1:" +
                        port_text(socks.port()) + " extra\n"));
  EXPECT_NE(std::string::npos, errors.find("error in forwardfile:    \n"));
  EXPECT_EQ(std::string::npos, errors.find("comment"));
}

TEST(ForwardFileLoad, BadGatewaysEndTheProcess) {
  struct Case {
    const char* file;  // null: no file
    const char* error;
  };
  const Case cases[] = {
      {"x.test . SOCKS .\n", "Invalid argument"},
      {"x.test . sox .\n", "Invalid argument"},
      {"x.test . direct gw.test\n", "Invalid argument"},
      {"x.test . socks gw.test:0\n", "Invalid argument"},
      {"x.test . socks4a gw.test:abc\n", "Invalid argument"},
      {"ok.test . direct .\nx.test . socks gw.test:-1\n", "Invalid argument"},
      {nullptr, "No such file or directory"},
  };
  auto node = relay_test::start_scripted_node();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file != nullptr ? c.file : "(missing)");
    murk_test::TempDir dir;
    murk_test::write_file(dir.file(".murkgaterc"), "forwardfile forwardfile\n");
    if (c.file != nullptr) murk_test::write_file(dir.file("forwardfile"), c.file);
    std::unique_ptr<murk_test::Process> process;
    EXPECT_EQ(1, relay_test::run_until_exit(
                     dir, node->port(), {"-b", port_text(murk_test::free_port())}, &process));
    EXPECT_NE(std::string::npos,
              process->output().find(std::string("murkgate: can't load forwardfile "
                                                 "'forwardfile': ") + c.error + "\n"))
        << process->describe();
  }
}

}  // namespace
