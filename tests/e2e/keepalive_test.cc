// Kept browser connections through the relay, end to end with raw sockets:
// every request on a kept connection is filtered and sent where it names
// (another server, the gateway), the browser's wish and the answer's framing
// decide whether the connection stays, an idle one closes after its
// timeout, and an empty configuration keeps one request per connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/relay_support.h"

namespace {

using namespace std::chrono_literals;
using relay_test::origin_host;

// A server that answers every request on a connection, as long as the
// connection lasts, with its own name as a body of declared length (or, with
// until_close, without a length, closing after it), and records what came.
class NamedServer {
 public:
  struct arrival {
    int connection;
    std::string request;
  };
  explicit NamedServer(std::string name, bool until_close = false)
      : name_(std::move(name)),
        peer_([this, until_close](int fd, int index) {
          for (;;) {
            const std::string request = murk_test::read_request(fd);
            if (request.empty()) return;
            {
              std::lock_guard<std::mutex> hold(mutex_);
              arrivals_.push_back({index, request});
            }
            if (until_close) {
              murk_test::send_all(fd, "HTTP/1.1 200 OK\r\n\r\n" + name_);
              return;
            }
            murk_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                        std::to_string(name_.size()) + "\r\n\r\n" + name_);
          }
        }, origin_host) {}
  std::string url(const std::string& path) const {
    return "http://" + origin_host + ":" + std::to_string(peer_.port()) + path;
  }
  const std::string& name() const { return name_; }
  std::vector<arrival> arrivals() {
    std::lock_guard<std::mutex> hold(mutex_);
    return arrivals_;
  }

 private:
  const std::string name_;
  std::mutex mutex_;  // guards arrivals_
  std::vector<arrival> arrivals_;
  murk_test::ScriptedPeer peer_;  // last: its threads use the members above
};

std::string get(const std::string& url, const std::string& version = "HTTP/1.1",
                const std::string& lines = "") {
  return "GET " + url + " " + version + "\r\nHost: x\r\nCookie: secret=1\r\n" + lines + "\r\n";
}

// Reads an answer whose body is body: its head and the body.
std::string read_answer(int fd, const std::string& body) {
  return murk_test::recv_until(fd, "\r\n\r\n" + body, 5s);
}

// True when the relay closes fd within the timeout (nothing more comes).
bool closes_within(int fd, std::chrono::milliseconds timeout) {
  pollfd side{fd, POLLIN, 0};
  if (poll(&side, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, 0) == 0;
}

class KeptBrowser : public ::testing::Test {
 protected:
  void start(const std::string& rc) { relay_ = relay_test::start_relay(dir_, rc); }
  void TearDown() override {
    if (HasFailure() && relay_.gateway.process) {
      std::fprintf(stderr, "%s\n", relay_.gateway.process->describe().c_str());
    }
  }
  int connect_browser() { return murk_test::connect_tcp(relay_.port()); }
  murk_test::TempDir dir_;
  relay_test::Relay relay_;
};

// Two servers and the gateway on one connection: each request reaches the
// place it names, with its own filtering, and nothing of the first goes down
// the second's way.
TEST_F(KeptBrowser, EachRequestGoesWhereItNames) {
  start("client-keepalive-timeout 30\n");
  NamedServer first("first"), second("second");
  const int fd = connect_browser();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(murk_test::send_all(fd, get(first.url("/one"))));
  const std::string one = read_answer(fd, "first");
  EXPECT_NE(one.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << one;
  ASSERT_TRUE(murk_test::send_all(fd, get(second.url("/two"))));
  const std::string two = read_answer(fd, "second");
  EXPECT_NE(two.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << two;
  EXPECT_EQ(two.find("first"), std::string::npos) << two;
  // The gateway's own page on the same connection: it answers and closes.
  ASSERT_TRUE(murk_test::send_all(fd, get("http://murk/")));
  const std::string page = murk_test::recv_until_close(fd, 5s);
  close(fd);
  EXPECT_EQ(page.rfind("HTTP/1.0 200", 0), 0u) << page;

  for (NamedServer* server : {&first, &second}) {
    const std::vector<NamedServer::arrival> got = server->arrivals();
    ASSERT_EQ(got.size(), 1u) << server->name();
    const std::string path = server == &first ? "/one" : "/two";
    EXPECT_EQ(got[0].request.rfind("GET " + path + " HTTP/1.1\r\n", 0), 0u) << got[0].request;
    // Filtered on its own: the browser's cookie never goes out.
    EXPECT_EQ(got[0].request.find("secret"), std::string::npos) << got[0].request;
  }
}

// Whether the connection stays after one answer: the browser's version and
// Connection lines, and an answer whose end only its close tells.
TEST_F(KeptBrowser, KeptOnlyWhenAskedAndFramed) {
  start("client-keepalive-timeout 30\n");
  NamedServer framed("framed"), unframed("unframed", true);
  struct row {
    const char* label;
    NamedServer* server;
    std::string version;
    std::string lines;
    bool kept;
  };
  const row rows[] = {
      {"1.1", &framed, "HTTP/1.1", "", true},
      {"1.1 close", &framed, "HTTP/1.1", "Connection: close\r\n", false},
      {"1.1 proxy close", &framed, "HTTP/1.1", "Proxy-Connection: close\r\n", false},
      {"1.0", &framed, "HTTP/1.0", "", false},
      {"1.0 keep-alive", &framed, "HTTP/1.0", "Connection: Keep-Alive\r\n", true},
      {"1.1 answer to the close", &unframed, "HTTP/1.1", "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    const int fd = connect_browser();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(murk_test::send_all(fd, get(r.server->url("/"), r.version, r.lines)));
    const std::string answer = read_answer(fd, r.server->name());
    const char* line = r.kept ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
    EXPECT_NE(answer.find(line), std::string::npos) << answer;
    if (r.kept) {
      // The same connection carries the next request.
      ASSERT_TRUE(murk_test::send_all(fd, get(r.server->url("/again"), r.version, r.lines)));
      const std::string again = read_answer(fd, r.server->name());
      EXPECT_EQ(again.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << again;
    } else {
      EXPECT_TRUE(closes_within(fd, 5s));
    }
    close(fd);
  }
}

TEST_F(KeptBrowser, IdleConnectionClosesAfterItsTimeout) {
  start("client-keepalive-timeout 1\n");
  NamedServer server("idle");
  const int fd = connect_browser();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(murk_test::send_all(fd, get(server.url("/"))));
  const std::string answer = read_answer(fd, "idle");
  EXPECT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << answer;
  // Nothing is sent: the relay closes well before this test's own deadline.
  EXPECT_TRUE(closes_within(fd, 10s));
  close(fd);
}

// Without the directive: one request per connection, the close said and done.
TEST_F(KeptBrowser, EmptyConfigurationServesOneRequest) {
  start("");
  NamedServer server("once");
  const int fd = connect_browser();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(murk_test::send_all(fd, get(server.url("/"), "HTTP/1.1",
                                          "Connection: keep-alive\r\n")));
  EXPECT_EQ(murk_test::recv_until_close(fd, 5s),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nonce");
  close(fd);
}

// Descriptors counted as held: murkgate under a hard limit of 120, whose
// browsers may hold 120 - 32 reserved - 32 block threads = 56.
class ShortOfDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = relay_test::start_scripted_node();
    const std::string binary = dir_.file("murkgate");
    murk_test::copy_file(murk_test::build_dir() + "/murkgate", binary);
    chmod(binary.c_str(), 0755);
    murk_test::write_file(dir_.file(".murkgaterc"), "client-keepalive-timeout 30\n");
    const std::string limits = "ulimit -n 120 && exec \"$0\" \"$@\"";
    gate_.process = murk_test::start_listening(
        [&](int port) {
          return std::vector<std::string>{"/bin/sh", "-c", limits, binary, "-b",
                                          std::to_string(port), "-p",
                                          std::to_string(node_->port()), "-w",
                                          relay_test::block_password};
        },
        dir_.path(), &gate_.port);
    ASSERT_TRUE(gate_.process && murk_test::wait_for_port(gate_.port, 20s));
    ASSERT_FALSE(murk_test::http_exchange(gate_.port, "GET http://murk/noblock?" +
                                                          relay_test::block_password +
                                                          " HTTP/1.0\r\n\r\n")
                     .empty());
  }
  void TearDown() override {
    for (const int fd : held_) close(fd);
    if (HasFailure() && gate_.process) {
      std::fprintf(stderr, "%s\n", gate_.process->describe().c_str());
    }
  }
  // A browser that has sent nothing yet: it holds its socket alone.
  int hold_silent_browser() {
    const int fd = murk_test::connect_tcp(gate_.port);
    held_.push_back(fd);
    return fd;
  }
  static constexpr int budget = 56;
  murk_test::TempDir dir_;
  std::unique_ptr<murk_test::NodePeer> node_;
  murk_test::RunningGateway gate_;
  std::vector<int> held_;
};

// Silent browsers hold one descriptor each, so more of them fit than
// connections being served would; the request that then needs a server's
// socket and finds none left gets the busy page.
TEST_F(ShortOfDescriptors, ARequestThatFindsNoneLeftGetsTheBusyPage) {
  NamedServer server("served");
  for (int i = 0; i < budget - 2; ++i) ASSERT_GE(hold_silent_browser(), 0);
  // The last one's request line makes sure murkgate took all the others.
  const int last = hold_silent_browser();
  ASSERT_TRUE(murk_test::send_all(last, get(server.url("/"))));
  const std::string answer = murk_test::recv_until_close(last, 5s);
  EXPECT_EQ(answer.rfind("HTTP/1.0 503 Too many connections\n", 0), 0u) << answer;
  EXPECT_TRUE(server.arrivals().empty());
}

// Kept connections waiting for their next request give way to a new
// browser, the one idle longest first.
TEST_F(ShortOfDescriptors, IdleKeptConnectionsCloseFirst) {
  NamedServer server("kept");
  std::vector<int> kept;
  for (int i = 0; i < budget; ++i) {
    const int fd = hold_silent_browser();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(murk_test::send_all(fd, get(server.url("/"))));
    const std::string answer = read_answer(fd, "kept");
    ASSERT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos)
        << i << ": " << answer;
    kept.push_back(fd);
  }
  const int fresh = hold_silent_browser();
  ASSERT_TRUE(murk_test::send_all(fresh, get(server.url("/fresh"), "HTTP/1.0")));
  const std::string answer = murk_test::recv_until_close(fresh, 5s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_TRUE(closes_within(kept.front(), 5s));
}

}  // namespace
