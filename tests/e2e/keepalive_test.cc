// Kept browser connections through the relay, end to end with raw sockets:
// every request on a kept connection is filtered and sent where it names
// (another server, the gateway), the browser's wish and the answer's framing
// decide whether the connection stays, an idle one closes after its
// timeout, and an empty configuration keeps one request per connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/relay_support.h"

namespace {

using namespace std::chrono_literals;
using relay_test::origin_host;

// A server that answers every request on a connection, as long as the
// connection lasts, with its own name as the body, and records what came on
// which of its connections.
class NamedServer {
 public:
  struct arrival {
    int connection;
    std::string request;
  };
  enum class ending { declared, at_close, quietly_after_one, drops_the_second };
  // declared: every answer has a Content-Length; at_close: the answer ends
  // with the connection; quietly_after_one: one declared answer, then the
  // connection closes without a word, as a server whose keep-alive time ran
  // out; drops_the_second: as declared, but the first connection's second
  // request is read and, once released, the connection closes without an
  // answer (a kept connection that died under a request).
  explicit NamedServer(std::string name, ending end = ending::declared)
      : name_(std::move(name)),
        peer_([this, end](int fd, int index) {
          serve(fd, index, end);
          std::lock_guard<std::mutex> hold(mutex_);
          ++ended_;
          ended_changed_.notify_all();
        }, origin_host) {}
  std::string url(const std::string& path) const {
    return "http://" + origin_host + ":" + std::to_string(peer_.port()) + path;
  }
  const std::string& name() const { return name_; }
  std::vector<arrival> arrivals() {
    std::lock_guard<std::mutex> hold(mutex_);
    return arrivals_;
  }
  // The connections on which each request came, in order.
  std::vector<int> connections_used() {
    std::vector<int> used;
    for (const arrival& a : arrivals()) used.push_back(a.connection);
    return used;
  }
  // True once `count` connections were closed by the relay.
  bool connections_ended(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return ended_changed_.wait_for(hold, timeout, [&] { return ended_ >= count; });
  }
  // True once `count` requests have come.
  bool requests_came(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return ended_changed_.wait_for(hold, timeout, [&] { return arrivals_.size() >= count; });
  }
  // Lets drops_the_second close the connection it holds.
  void release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    ended_changed_.notify_all();
  }

 private:
  // One connection, request after request, until it ends.
  void serve(int fd, int index, ending end) {
    for (int served = 0;; ++served) {
      const std::string request = murk_test::read_request(fd);
      if (request.empty()) return;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        arrivals_.push_back({index, request});
        ended_changed_.notify_all();
        if (end == ending::drops_the_second && index == 0 && served == 1) {
          ended_changed_.wait_for(hold, 10s, [&] { return released_; });
          return;
        }
      }
      if (end == ending::at_close) {
        murk_test::send_all(fd, "HTTP/1.1 200 OK\r\n\r\n" + name_);
        return;
      }
      murk_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                  std::to_string(name_.size()) + "\r\n\r\n" + name_);
      if (end == ending::quietly_after_one) return;
    }
  }

  const std::string name_;
  std::mutex mutex_;  // guards arrivals_ and ended_
  std::condition_variable ended_changed_;
  std::vector<arrival> arrivals_;
  int ended_ = 0;
  bool released_ = false;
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

// The answers of one kept connection, taken one at a time by their
// Content-Length. Bytes beyond an answer's length stay for the next one, so
// a length that lies shows as a next answer that does not begin with its
// status line.
class AnswerReader {
 public:
  explicit AnswerReader(int fd) : fd_(fd) {}
  // The next answer, head and body; its head alone when it has no
  // Content-Length; what came when it did not come whole within 5 s.
  std::string next() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    size_t head_end = std::string::npos;
    while ((head_end = end_of_head()) == std::string::npos) {
      if (!fill(deadline)) return take(pending_.size());
    }
    const std::optional<size_t> length = content_length(pending_.substr(0, head_end));
    if (!length) return take(head_end);
    while (pending_.size() < head_end + *length) {
      if (!fill(deadline)) return take(pending_.size());
    }
    return take(head_end + *length);
  }
  // True when nothing is left over after the answers taken.
  bool nothing_pending() const { return pending_.empty(); }

 private:
  // Where the head ends, after its empty line (a bare line feed or CR LF).
  size_t end_of_head() const {
    const size_t bare = pending_.find("\n\n");
    const size_t crlf = pending_.find("\r\n\r\n");
    if (bare == std::string::npos && crlf == std::string::npos) return std::string::npos;
    return bare < crlf ? bare + 2 : crlf + 4;
  }
  static std::optional<size_t> content_length(const std::string& head) {
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\ncontent-length:");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<size_t>(std::stoul(head.substr(at + 16)));
  }
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd side{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&side, 1, static_cast<int>(left.count())) <= 0) return false;
    char piece[4096];
    const ssize_t n = recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) return false;
    pending_.append(piece, static_cast<size_t>(n));
    return true;
  }
  std::string take(size_t n) {
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  const int fd_;
  std::string pending_;
};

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
  // The gateway's own page on the same connection, and the web again after it.
  ASSERT_TRUE(murk_test::send_all(fd, get("http://murk/")));
  AnswerReader answers(fd);
  const std::string page = answers.next();
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\nConnection: keep-alive\n", 0), 0u) << page;
  ASSERT_TRUE(murk_test::send_all(fd, get(first.url("/three"))));
  const std::string three = answers.next();
  EXPECT_EQ(three.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << three;
  close(fd);

  for (NamedServer* server : {&first, &second}) {
    const std::vector<NamedServer::arrival> got = server->arrivals();
    ASSERT_EQ(got.size(), server == &first ? 2u : 1u) << server->name();
    const std::string path = server == &first ? "/one" : "/two";
    EXPECT_EQ(got[0].request.rfind("GET " + path + " HTTP/1.1\r\n", 0), 0u) << got[0].request;
    // Filtered on its own: the browser's cookie never goes out.
    EXPECT_EQ(got[0].request.find("secret"), std::string::npos) << got[0].request;
  }
  EXPECT_EQ(first.arrivals()[1].request.rfind("GET /three HTTP/1.1\r\n", 0), 0u);
}

// Whether the connection stays after one answer: the browser's version and
// Connection lines, and an answer whose end only its close tells.
TEST_F(KeptBrowser, KeptOnlyWhenAskedAndFramed) {
  start("client-keepalive-timeout 30\n");
  NamedServer framed("framed"), unframed("unframed", NamedServer::ending::at_close);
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

// Answers whose end a browser may find elsewhere than the relay does close
// the connection. Browsers read no body after a 205, whatever its lines
// declare: a browser that sent its next request on the connection (perhaps
// for another site) would take the body, here an answer of the server's own
// making, for that request's answer. An HTTP/1.0 answer with a
// Transfer-Encoding has framing that the HTTP/1.0 rules do not know.
TEST_F(KeptBrowser, AnswersBrowsersMayFrameOtherwiseClose) {
  start("client-keepalive-timeout 30\n");
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
  char chunk_size[16];
  std::snprintf(chunk_size, sizeof chunk_size, "%zx", forged.size());
  const std::string chunked_forged = std::string(chunk_size) + "\r\n" + forged + "\r\n0\r\n\r\n";
  struct row {
    const char* label;
    std::string status;
    std::string framing;
    std::string body;
    bool kept;
  };
  const row rows[] = {
      {"205, length", "HTTP/1.1 205 Reset Content",
       "Content-Length: " + std::to_string(forged.size()) + "\r\n", forged, false},
      {"205, chunked", "HTTP/1.1 205 Reset Content", "Transfer-Encoding: chunked\r\n",
       chunked_forged, false},
      {"205, empty", "HTTP/1.1 205 Reset Content", "Content-Length: 0\r\n", "", true},
      {"HTTP/1.0, chunked", "HTTP/1.0 200 OK", "Transfer-Encoding: chunked\r\n", chunked_forged,
       false},
      {"HTTP/1.0, length", "HTTP/1.0 200 OK",
       "Content-Length: " + std::to_string(forged.size()) + "\r\n", forged, true},
  };
  NamedServer next("next");
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    relay_test::Origin origin([&r](int fd, const std::string&) {
      murk_test::send_all(fd, r.status + "\r\n" + r.framing + "\r\n" + r.body);
      murk_test::recv_until_close(fd, 10s);
    });
    const int fd = connect_browser();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(murk_test::send_all(
        fd, get("http://" + origin_host + ":" + std::to_string(origin.port()) + "/")));
    const std::string head = murk_test::recv_until(fd, "\r\n\r\n", 5s);
    ASSERT_EQ(head.rfind(r.status + "\r\n", 0), 0u) << head;
    if (r.kept) {
      EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << head;
      // The body, which may have come with the head, is read whole first.
      std::string whole = head;
      if (whole.find(r.body) == std::string::npos) whole += murk_test::recv_until(fd, r.body, 5s);
      EXPECT_NE(whole.find(r.body), std::string::npos) << whole;
      ASSERT_TRUE(murk_test::send_all(fd, get(next.url("/"))));
      const std::string again = read_answer(fd, "next");
      EXPECT_EQ(again.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << again;
    } else {
      EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
      murk_test::recv_until_close(fd, 5s);
      EXPECT_TRUE(closes_within(fd, 1s));
    }
    close(fd);
  }
}

// A browser that closes its kept connection between two requests (as every
// browser does after a while) hears nothing more: no bad-request reply.
TEST_F(KeptBrowser, ABrowserThatClosesBetweenRequestsGetsNoWord) {
  start("client-keepalive-timeout 30\n");
  NamedServer server("served");
  const int fd = connect_browser();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(murk_test::send_all(fd, get(server.url("/"))));
  const std::string answer = read_answer(fd, "served");
  ASSERT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << answer;
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(murk_test::recv_until_close(fd, 5s), "");
  close(fd);
}

// A server that sends an answer's head and its body apart, a small body
// (copied) or a large one (passed through a pipe): the browser gets exactly
// the body, and the connection carries the next request.
TEST_F(KeptBrowser, AnAnswerWhoseBodyComesApartFromItsHead) {
  start("client-keepalive-timeout 30\n");
  for (const size_t size : {size_t{5}, size_t{20000}, size_t{300000}}) {
    SCOPED_TRACE(size);
    std::string body(size, 'b');
    for (size_t i = 0; i < size; i += 97) body[i] = static_cast<char>('a' + i % 26);
    relay_test::Origin apart([&body](int fd, const std::string&) {
      murk_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n");
      // A pause, so that the relay most likely reads the head by itself
      // (the test holds either way).
      std::this_thread::sleep_for(50ms);
      murk_test::send_all(fd, body);
      murk_test::recv_until_close(fd, 10s);
    });
    NamedServer next("next");
    const int fd = connect_browser();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(murk_test::send_all(
        fd, get("http://" + origin_host + ":" + std::to_string(apart.port()) + "/")));
    const std::string answer = read_answer(fd, body);
    const size_t blank = answer.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    EXPECT_TRUE(answer.substr(blank + 4) == body) << answer.size();
    EXPECT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
    ASSERT_TRUE(murk_test::send_all(fd, get(next.url("/"))));
    const std::string again = read_answer(fd, "next");
    EXPECT_EQ(again.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << again;
    close(fd);
  }
}

// The head of a small answer waits for the rest of its body, to go out
// with it: a server that never sends that rest leaves the browser with the
// timeout page (it stalls) or a closed connection (it hangs up), never with
// a head whose body does not come.
TEST_F(KeptBrowser, ASmallAnswerWhoseBodyNeverComes) {
  start("client-keepalive-timeout 30\nserver-idle-timeout 1\n");
  for (const bool hangs_up : {false, true}) {
    SCOPED_TRACE(hangs_up ? "hangs up" : "stalls");
    relay_test::Origin short_of_body([hangs_up](int fd, const std::string&) {
      murk_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
      if (!hangs_up) murk_test::recv_until_close(fd, 10s);
    });
    const int fd = connect_browser();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(murk_test::send_all(
        fd, get("http://" + origin_host + ":" + std::to_string(short_of_body.port()) + "/")));
    const std::string answer = murk_test::recv_until_close(fd, 5s);
    close(fd);
    if (hangs_up) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.0 504 Gateway Timeout\n", 0), 0u) << answer;
    }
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

// A rule file changed while a browser keeps its connection: its next
// requests on that connection get the new rules, with no new connection to
// make the relay look at the file.
TEST_F(KeptBrowser, ARuleFileChangedMeanwhileReachesTheKeptConnection) {
  const std::string block_file = dir_.file("blockfile");
  murk_test::write_file(block_file, "");
  start("client-keepalive-timeout 30\nblockfile blockfile\n");
  NamedServer server("open");
  const int fd = connect_browser();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(murk_test::send_all(fd, get(server.url("/ads/1"))));
  ASSERT_NE(read_answer(fd, "open").find("\r\n\r\nopen"), std::string::npos);
  murk_test::write_file(block_file, "/ads\n");
  const timeval later[2] = {{1300000000, 0}, {1300000000, 0}};
  ASSERT_EQ(0, utimes(block_file.c_str(), later));
  // Asked again on the same connection until the block page comes (it ends
  // the connection), within a deadline far above the relay's own.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(murk_test::send_all(fd, get(server.url("/ads/again"))));
    answer = murk_test::recv_until(fd, "\r\n\r\nopen", 5s);
    if (answer.find("HTTP/1.0 202 Request for blocked URL") == 0) break;
    ASSERT_NE(answer.find("\r\n\r\nopen"), std::string::npos) << answer;
    // The poll gives the relay's loader time to come round without a sleep
    // as synchronisation: the answer decides.
    poll(nullptr, 0, 50);
  }
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.0 202 Request for blocked URL", 0), 0u) << answer;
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

// One browser request after another, each on a connection of its own or
// the same one: what went where, and on which server connection.
class KeptServers : public ::testing::Test {
 protected:
  void start(const std::string& forward_file = "") {
    murk_test::write_file(dir_.file("forwardfile"), forward_file);
    relay_ = relay_test::start_relay(
        dir_, "client-keepalive-timeout 30\nserver-keepalive\nforwardfile forwardfile\n");
  }
  void TearDown() override {
    if (HasFailure() && relay_.gateway.process) {
      std::fprintf(stderr, "%s\n", relay_.gateway.process->describe().c_str());
    }
  }
  // Asks for url on a connection of its own; the answer's body is body.
  // The browser then closes its side and waits for the relay's close: by
  // then the relay has given the server connection it held for that
  // browser to the pool, where the next browser's request finds it.
  std::string fetch(const std::string& url, const std::string& body) {
    const int fd = murk_test::connect_tcp(relay_.port());
    if (fd < 0) return "no connection";
    murk_test::send_all(fd, get(url));
    std::string answer = read_answer(fd, body);
    shutdown(fd, SHUT_WR);
    murk_test::recv_until_close(fd, 5s);
    close(fd);
    return answer;
  }
  murk_test::TempDir dir_;
  relay_test::Relay relay_;
};

TEST_F(KeptServers, ReusedForTheSameOriginOnly) {
  start();
  NamedServer first("first"), second("second");
  for (const char* path : {"/a", "/b"}) {
    EXPECT_NE(fetch(first.url(path), "first").find("\r\n\r\nfirst"), std::string::npos);
  }
  EXPECT_NE(fetch(second.url("/c"), "second").find("\r\n\r\nsecond"), std::string::npos);
  EXPECT_NE(fetch(first.url("/d"), "first").find("\r\n\r\nfirst"), std::string::npos);
  // Every request of a server on its one connection, the other's on its own.
  EXPECT_EQ(first.connections_used(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(second.connections_used(), (std::vector<int>{0}));
  for (const NamedServer::arrival& a : first.arrivals()) {
    EXPECT_NE(a.request.find("\r\nConnection: keep-alive\r\n"), std::string::npos)
        << a.request;
  }
  // A short idle time later the relay closes them.
  EXPECT_TRUE(first.connections_ended(1, 20s));
  EXPECT_TRUE(second.connections_ended(1, 20s));
}

// One browser connection: its server connection waits with it for its
// next request, goes to the pool when a request goes elsewhere and comes
// back from there, and closes after the short idle time while the browser
// still keeps its own.
TEST_F(KeptServers, HeldForTheBrowserConnectionsNextRequest) {
  start();
  NamedServer first("first"), second("second");
  const int fd = murk_test::connect_tcp(relay_.port());
  ASSERT_GE(fd, 0);
  for (NamedServer* server : {&first, &first, &second, &first}) {
    ASSERT_TRUE(murk_test::send_all(fd, get(server->url("/"))));
    const std::string answer = read_answer(fd, server->name());
    EXPECT_NE(answer.find("\r\n\r\n" + server->name()), std::string::npos) << answer;
  }
  EXPECT_EQ(first.connections_used(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(second.connections_used(), (std::vector<int>{0}));
  EXPECT_TRUE(first.connections_ended(1, 20s));
  EXPECT_TRUE(second.connections_ended(1, 20s));
  // The browser's connection is still there, and carries the next request.
  ASSERT_TRUE(murk_test::send_all(fd, get(first.url("/later"))));
  EXPECT_NE(read_answer(fd, "first").find("\r\n\r\nfirst"), std::string::npos);
  EXPECT_EQ(first.connections_used(), (std::vector<int>{0, 0, 0, 1}));
  close(fd);
}

// The same origin through an HTTP proxy is another way: its requests go to
// the proxy, never down the direct connection kept for the origin.
TEST_F(KeptServers, NeverAcrossForwardRoutes) {
  NamedServer origin("origin"), proxy("proxy");
  const std::string origin_at = origin.url("").substr(7);
  const std::string proxy_at = proxy.url("").substr(7);
  start(origin_at + "/via " + proxy_at + " direct .\n");
  EXPECT_NE(fetch(origin.url("/plain"), "origin").find("\r\n\r\norigin"), std::string::npos);
  EXPECT_NE(fetch(origin.url("/via/1"), "proxy").find("\r\n\r\nproxy"), std::string::npos);
  EXPECT_NE(fetch(origin.url("/plain2"), "origin").find("\r\n\r\norigin"), std::string::npos);
  EXPECT_NE(fetch(origin.url("/via/2"), "proxy").find("\r\n\r\nproxy"), std::string::npos);
  EXPECT_EQ(origin.connections_used(), (std::vector<int>{0, 0}));
  EXPECT_EQ(proxy.connections_used(), (std::vector<int>{0, 0}));
  for (const NamedServer::arrival& a : proxy.arrivals()) {
    EXPECT_EQ(a.request.rfind("GET " + origin.url("/via/"), 0), 0u) << a.request;
  }
}

// A server that closes its kept connection without a word, as its own idle
// time runs out: the next request goes on a fresh connection and the
// browser sees nothing of it.
// Both where the pool kept it (the next request on a browser connection of
// its own) and where the browser's kept connection held it.
TEST_F(KeptServers, AServerThatClosedItsKeptConnectionIsAskedAgain) {
  start();
  for (const bool same_browser : {false, true}) {
    SCOPED_TRACE(same_browser ? "held by the browser connection" : "kept in the pool");
    NamedServer server("again", NamedServer::ending::quietly_after_one);
    const int fd = murk_test::connect_tcp(relay_.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(murk_test::send_all(fd, get(server.url("/1"))));
    EXPECT_NE(read_answer(fd, "again").find("\r\n\r\nagain"), std::string::npos);
    if (!same_browser) close(fd);
    ASSERT_TRUE(server.connections_ended(1, 5s));
    const std::string second = same_browser ? (murk_test::send_all(fd, get(server.url("/2"))),
                                               read_answer(fd, "again"))
                                            : fetch(server.url("/2"), "again");
    EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
    EXPECT_EQ(server.connections_used(), (std::vector<int>{0, 1}));
    if (same_browser) close(fd);
  }
}

// A kept server connection that dies under a request while the browser
// sends more than its request: the relay reads those bytes and drops them,
// so after the answer from a fresh server connection the browser's
// connection ends. Kept, its next request would be read from the middle of
// what the browser sent.
TEST_F(KeptServers, BytesDroppedBeforeARetryEndTheBrowsersConnection) {
  start();
  NamedServer server("again", NamedServer::ending::drops_the_second);
  const int fd = murk_test::connect_tcp(relay_.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(murk_test::send_all(fd, get(server.url("/1"))));
  EXPECT_NE(read_answer(fd, "again").find("\r\n\r\nagain"), std::string::npos);
  ASSERT_TRUE(murk_test::send_all(fd, get(server.url("/2"))));
  ASSERT_TRUE(server.requests_came(2, 5s));
  // Sent while the relay waits for the answer; it gets a moment to read it
  // before the server's connection dies.
  ASSERT_TRUE(murk_test::send_all(fd, get(server.url("/3"))));
  std::this_thread::sleep_for(200ms);
  server.release();
  const std::string second = read_answer(fd, "again");
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
  EXPECT_EQ(server.connections_used(), (std::vector<int>{0, 0, 1}));
  EXPECT_TRUE(closes_within(fd, 5s));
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

// Answers of the node gateway on a kept connection: a key's answer that
// carries its length keeps the connection when it went out whole; anything
// else closes it, and an empty configuration says and does close.
class KeptGateway : public KeptBrowser {
 protected:
  void SetUp() override {
    start("client-keepalive-timeout 30\n");
    relay_.node->put("KSK@one", "", "the first key's bytes");
    relay_.node->put("KSK@two", "", std::string(3000, 'b'));
    // A split file of one block, which the gateway fetches on its own.
    relay_.node->put("KSK@split",
                     "Version\nRevision=1\nEndPart\nDocument\nSplitFile.Size=2bc\n"
                     "SplitFile.BlockCount=1\nSplitFile.Block.1=CHK@block\nEnd\n",
                     "");
    relay_.node->put("CHK@block", "", std::string(700, 's'));
  }
};

// True when fd has come to its end (an orderly close or a reset), with
// nothing more waiting: a connection kept open would say EAGAIN.
bool has_ended(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Reads one gateway answer whose body is body; the head's blank line is a
// bare line feed.
std::string read_gateway_answer(int fd, const std::string& body) {
  return murk_test::recv_until(fd, "\n\n" + body, 5s);
}

// Two keys, a split file and then the web on one connection: each answer is
// whole and says it keeps, and the connection carries the next request.
TEST_F(KeptGateway, KeysAndTheWebShareOneConnection) {
  NamedServer web("web");
  struct row {
    std::string path;
    std::string body;
  };
  const row rows[] = {
      {"KSK@one", "the first key's bytes"},
      {"KSK@two", std::string(3000, 'b')},
      {"KSK@split", std::string(700, 's')},
  };
  const int fd = connect_browser();
  ASSERT_GE(fd, 0);
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    ASSERT_TRUE(murk_test::send_all(fd, get("http://murk/" + r.path)));
    const std::string answer = read_gateway_answer(fd, r.body);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\nConnection: keep-alive\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\nContent-Length: " + std::to_string(r.body.size()) + "\n"),
              std::string::npos)
        << answer;
    const size_t blank = answer.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(blank + 2), r.body);
  }
  ASSERT_TRUE(murk_test::send_all(fd, get(web.url("/after"))));
  const std::string relayed = read_answer(fd, "web");
  EXPECT_EQ(relayed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << relayed;
  EXPECT_NE(relayed.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << relayed;
  // Routed on its own: the web request reached the web server and no node.
  ASSERT_EQ(web.arrivals().size(), 1u);
  EXPECT_EQ(web.arrivals()[0].request.rfind("GET /after HTTP/1.1\r\n", 0), 0u);
  close(fd);
}

// A key whose node breaks off mid-body: the browser never gets to send a
// second request on that connection.
TEST_F(KeptGateway, AKeyCutShortEndsTheConnection) {
  murk_test::NodePeer::Key cut;
  cut.data = std::string(4000, 'c');
  cut.cut = true;
  relay_.node->set("KSK@cut", cut);
  const int fd = connect_browser();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(murk_test::send_all(fd, get("http://murk/KSK@cut")));
  // Everything up to the end (an orderly close or a reset).
  const std::string answer = murk_test::recv_until_close(fd, 5s);
  EXPECT_TRUE(has_ended(fd));
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\n", 0), 0u) << answer;
  EXPECT_LT(answer.size(), cut.data.size()) << answer;
}

// What closes as the gateway always did: a browser that asks to close, a
// HEAD.
TEST_F(KeptGateway, OtherAnswersClose) {
  struct row {
    const char* label;
    std::string request;
  };
  const row rows[] = {
      {"1.1 close", get("http://murk/KSK@one", "HTTP/1.1", "Connection: close\r\n")},
      {"1.0", get("http://murk/KSK@one", "HTTP/1.0")},
      {"HEAD", "HEAD http://murk/KSK@one HTTP/1.1\r\nHost: murk\r\n\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    const int fd = connect_browser();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(murk_test::send_all(fd, r.request));
    const std::string answer = murk_test::recv_until_close(fd, 5s);
    EXPECT_TRUE(has_ended(fd));
    close(fd);
    EXPECT_NE(answer.find("\nConnection: close\n"), std::string::npos) << answer;
  }
}

// The gateway sets and clears send deadlines of its own on the browser's
// socket: a relayed answer after a key's (after a relayed one's) still ends
// at the server idle deadline when the browser stops reading.
TEST_F(KeptBrowser, AfterAKeyTheNextAnswerStillHasItsIdleDeadline) {
  start("client-keepalive-timeout 30\nserver-idle-timeout 1\n");
  relay_.node->put("KSK@one", "", "one key");
  relay_test::Origin endless([](int fd, const std::string&) {
    // Should murkgate hold on, the test fails instead of hanging here.
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    murk_test::send_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 256 && murk_test::send_all(fd, piece); ++i) {
    }
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(relay_.port()));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  NamedServer first("first");
  ASSERT_TRUE(murk_test::send_all(fd, get(first.url("/"))));
  ASSERT_NE(read_answer(fd, "first").find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  ASSERT_TRUE(murk_test::send_all(fd, get("http://murk/KSK@one")));
  const std::string key = read_gateway_answer(fd, "one key");
  ASSERT_EQ(key.rfind("HTTP/1.0 200 OK\nConnection: keep-alive\n", 0), 0u) << key;
  ASSERT_TRUE(murk_test::send_all(
      fd, get("http://" + origin_host + ":" + std::to_string(endless.port()) + "/")));
  EXPECT_TRUE(relay_.gateway.process->wait_for_output(" for 1 seconds", 10s));
  close(fd);
}

TEST_F(KeptBrowser, EmptyConfigurationClosesAfterAKey) {
  start("");
  relay_.node->put("KSK@one", "", "one key");
  const int fd = connect_browser();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(murk_test::send_all(fd, get("http://murk/KSK@one", "HTTP/1.1",
                                          "Connection: keep-alive\r\n")));
  EXPECT_EQ(murk_test::recv_until_close(fd, 5s),
            "HTTP/1.0 200 OK\nConnection: close\nContent-Length: 7\n\none key");
  close(fd);
}

// The gateway's own answers on a kept connection: each goes out whole with
// its length and keeps the connection, and the request after it, on the same
// connection, leaves the gateway for the web server and gets that server's
// own answer. Web blocking is off (start_relay).
class KeptGatewayPages : public KeptBrowser {
 protected:
  void SetUp() override {
    start(
        "client-keepalive-timeout 30\nstatus-host murk-status\nleak-check\n"
        "gateway-referrer-guard\nhelpful-pages\n");
    relay_.node->put("KSK@one", "", "the first key's bytes");
  }
  // The answer's head, which must say it keeps and not that it closes.
  static void expect_kept_head(const std::string& answer) {
    const std::string head = answer.substr(0, answer.find("\n\n") + 1);
    EXPECT_NE(head.find("\nConnection: keep-alive\n"), std::string::npos) << answer;
    EXPECT_EQ(head.find("close"), std::string::npos) << answer;
  }
};

// After a page that kept the connection: the next request on it goes to the
// web server ("web") on its own, its answer comes whole, and nothing of the
// page is left over. *asked counts the requests the server has had.
void expect_next_request_relayed(int fd, AnswerReader* answers, NamedServer* web, size_t* asked) {
  ASSERT_TRUE(murk_test::send_all(fd, get(web->url("/next"))));
  const std::string next = answers->next();
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
  EXPECT_EQ(next.substr(next.size() - 7), "\r\n\r\nweb") << next;
  EXPECT_TRUE(answers->nothing_pending());
  ++*asked;
  ASSERT_EQ(web->arrivals().size(), *asked);
  EXPECT_EQ(web->arrivals().back().request.rfind("GET /next HTTP/1.1\r\n", 0), 0u);
}

TEST_F(KeptGatewayPages, EachPageKeepsAndTheNextRequestIsItsOwn) {
  NamedServer web("web");
  // A key whose 404 page names it: its text looks like the end of an
  // answer and a whole second one, which must stay body.
  const std::string smuggled =
      "KSK@x%0D%0A%0D%0AHTTP/1.0%20200%20OK%0D%0AContent-Length:%203%0D%0A%0D%0Afak%0A%0A";
  struct row {
    const char* label;
    std::string request;
    std::string status_line;
    std::string in_body;
  };
  const row rows[] = {
      {"gateway page", get("http://murk/"), "HTTP/1.0 200 OK", "<title>murkgate</title>"},
      {"robots.txt", get("http://murk/robots.txt"), "HTTP/1.0 404 Page Not Found", "Not Found"},
      {"absent key", get("http://murk/KSK@absent"), "HTTP/1.0 404 Page Not Found", "KSK@absent"},
      {"smuggled answer in a key", get("http://murk/" + smuggled), "HTTP/1.0 404 Page Not Found",
       "HTTP/1.0 200 OK"},
      {"over-long key", get("http://murk/KSK@" + std::string(600, 'k')),
       "HTTP/1.0 404 Page Not Found", "511"},
      {"wrong password", get("http://murk/noblock?wrong"), "HTTP/1.0 403 Access Denied",
       "incorrect password"},
      {"pseudo-DNS host", get("http://www.site.murk/"), "HTTP/1.0 200 OK", "pseudo-DNS"},
      {"host too long", get("http://" + std::string(128, 'h') + "/"),
       "HTTP/1.0 400 Invalid header received from browser", ""},
      {"asked by a web page",
       get("http://murk/KSK@one", "HTTP/1.1", "Referer: http://ads.example/\r\n"),
       "HTTP/1.0 403 Forbidden", "outside Murkway"},
      {"status page", get("http://murk-status/"), "HTTP/1.0 200 OK", "murkgate status"},
      {"help without README", get("http://murk-status/help"), "HTTP/1.0 404 Page Not Found",
       "README"},
      {"status host 404", get("http://murk-status/nothing"), "HTTP/1.0 404 Page Not Found", ""},
      {"leak check", get("http://murk/leak-check"), "HTTP/1.0 200 OK", "leak check"},
      {"leak probe",
       get("http://127.0.0.1:" + std::to_string(relay_.port()) + "/leak-check/probe/none"),
       "HTTP/1.0 200 OK", "GIF89a"},
      {"leak result unknown", get("http://murk/leak-check/result/none/0"), "HTTP/1.0 404 Not Found",
       "no such check"},
  };
  size_t asked = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    const int fd = connect_browser();
    ASSERT_GE(fd, 0);
    AnswerReader answers(fd);
    ASSERT_TRUE(murk_test::send_all(fd, r.request));
    const std::string answer = answers.next();
    EXPECT_EQ(answer.rfind(r.status_line + "\n", 0), 0u) << answer;
    expect_kept_head(answer);
    EXPECT_NE(answer.find(r.in_body, answer.find("\n\n")), std::string::npos) << answer;

    expect_next_request_relayed(fd, &answers, &web, &asked);
    close(fd);
  }
}

// With blocking on, the warning page keeps the connection, and every request
// after it on that connection is routed and judged on its own: a key is
// served, the web is refused again, and once switched off the web is relayed.
TEST_F(KeptGatewayPages, TheBlockingAlertLeavesEachNextRequestToItsOwnRoute) {
  NamedServer web("web");
  struct step {
    const char* label;
    std::string url;
    std::string answer_begins;
    std::string in_body;
  };
  const std::string password = relay_test::block_password;
  const step steps[] = {
      {"switched on", "http://murk/block?" + password, "HTTP/1.0 200 OK\n", "is <b>ON</b>"},
      {"web refused", web.url("/1"), "HTTP/1.0 403 Access Denied\n", "Security Alert"},
      {"key served", "http://murk/KSK@one", "HTTP/1.0 200 OK\n", "the first key's bytes"},
      {"web refused again", web.url("/2"), "HTTP/1.0 403 Access Denied\n", "Security Alert"},
      {"switched off", "http://murk/noblock?" + password, "HTTP/1.0 200 OK\n", "is <b>OFF</b>"},
      {"web relayed", web.url("/3"), "HTTP/1.1 200 OK\r\n", "web"},
  };
  const int fd = connect_browser();
  ASSERT_GE(fd, 0);
  AnswerReader answers(fd);
  for (const step& st : steps) {
    SCOPED_TRACE(st.label);
    ASSERT_TRUE(murk_test::send_all(fd, get(st.url)));
    const std::string answer = answers.next();
    EXPECT_EQ(answer.rfind(st.answer_begins, 0), 0u) << answer;
    EXPECT_NE(answer.find(st.in_body), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: keep-alive"), std::string::npos) << answer;
  }
  close(fd);
  // The web server heard only the request made while blocking was off.
  ASSERT_EQ(web.arrivals().size(), 1u);
  EXPECT_EQ(web.arrivals()[0].request.rfind("GET /3 HTTP/1.1\r\n", 0), 0u);
}

// The gateway's pages still close where the next request could not be told
// from what is left of this one: a HEAD (the page's body comes anyway), a
// report whose body the status host reads, a request with bytes behind its
// head, and a browser that asks to close.
TEST_F(KeptGatewayPages, PagesCloseWhereTheNextRequestIsUnclear) {
  const std::string report =
      R"({"csp-report":{"document-uri":"http://murk/KSK@a","blocked-uri":"http://ads.example/x"}})";
  struct row {
    const char* label;
    std::string request;
    std::string status_line;
  };
  const row rows[] = {
      {"HEAD", "HEAD http://murk/ HTTP/1.1\r\nHost: murk\r\n\r\n", "HTTP/1.0 200 OK"},
      {"report",
       "POST http://murk-status/csp-report HTTP/1.1\r\nHost: murk-status\r\n"
       "Content-Type: application/csp-report\r\nContent-Length: " +
           std::to_string(report.size()) + "\r\n\r\n" + report,
       "HTTP/1.0 204 No Content"},
      {"a second request behind the first", get("http://murk/robots.txt") + get("http://murk/"),
       "HTTP/1.0 404 Page Not Found"},
      {"asked to close", get("http://murk/", "HTTP/1.1", "Connection: close\r\n"),
       "HTTP/1.0 200 OK"},
      {"1.0", get("http://murk/noblock?wrong", "HTTP/1.0"), "HTTP/1.0 403 Access Denied"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    const int fd = connect_browser();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(murk_test::send_all(fd, r.request));
    const std::string answer = murk_test::recv_until_close(fd, 5s);
    EXPECT_TRUE(has_ended(fd));
    close(fd);
    EXPECT_EQ(answer.rfind(r.status_line + "\nConnection: close\n", 0), 0u) << answer;
    // One answer only: the request behind the first was not served.
    EXPECT_EQ(answer.find("HTTP/", 1), std::string::npos) << answer;
  }
}

// A site's path form answers with a redirect to the site's own host; a
// browser follows it on the same connection and gets the key from there.
TEST_F(KeptBrowser, ASiteRedirectIsFollowedOnTheSameConnection) {
  start("client-keepalive-timeout 30\nsite-origins\nsite-origin-table " + dir_.file("sites") +
        "\n");
  relay_.node->put("KSK@one", "", "the first key's bytes");
  const int fd = connect_browser();
  ASSERT_GE(fd, 0);
  AnswerReader answers(fd);
  ASSERT_TRUE(murk_test::send_all(fd, get("http://murk/KSK@one")));
  const std::string moved = answers.next();
  EXPECT_EQ(moved.rfind("HTTP/1.0 301 Moved Permanently\nConnection: keep-alive\n", 0), 0u)
      << moved;
  const size_t at = moved.find("\nLocation: ");
  ASSERT_NE(at, std::string::npos) << moved;
  const std::string location = moved.substr(at + 11, moved.find('\n', at + 1) - at - 11);
  ASSERT_TRUE(murk_test::send_all(fd, get(location)));
  const std::string key = answers.next();
  EXPECT_EQ(key.rfind("HTTP/1.0 200 OK\nConnection: keep-alive\n", 0), 0u) << key;
  EXPECT_EQ(key.substr(key.find("\n\n") + 2), "the first key's bytes");
  close(fd);
}

// The relay's own pages on a kept connection: the filters' answers, the
// status host's page, the pages of a failed connect and the refusal of a
// path that decodes to a NUL each go out whole with their length and keep
// the connection, and the request after one, on the same connection, is
// relayed to the web server on its own.
class KeptRelayPages : public KeptBrowser {
 protected:
  void start_with(const std::string& rc) {
    murk_test::write_file(dir_.file("blockfile"), "/ads\n");
    murk_test::write_file(dir_.file("trustfile"),
                          "~" + origin_host + "\n~no-such-host.invalid\n");
    start(rc + "blockfile " + dir_.file("blockfile") + "\ntrustfile " + dir_.file("trustfile") +
          "\nstatus-host murk-status\n");
  }
};

TEST_F(KeptRelayPages, EachPageKeepsAndTheNextRequestIsItsOwn) {
  start_with("client-keepalive-timeout 30\n");
  NamedServer web("web");
  const int closed = murk_test::free_port(origin_host);
  // A blocked path whose page names it: decoded, it holds the end of an
  // answer and a whole second one, which must stay body.
  const std::string smuggled =
      "/ads/x%0D%0A%0D%0AHTTP/1.0%20200%20OK%0D%0AContent-Length:%203%0D%0A%0D%0Afak";
  struct row {
    const char* label;
    std::string url;
    std::string status_line;
    std::string in_body;
  };
  const row rows[] = {
      {"blocked URL", web.url("/ads/banner.gif"), "HTTP/1.0 202 Request for blocked URL",
       "iq-blocked-url"},
      {"smuggled answer in a blocked path", web.url(smuggled),
       "HTTP/1.0 202 Request for blocked URL", "fak"},
      {"untrusted URL", "http://untrusted.test/", "HTTP/1.0 202 Request for untrusted URL",
       "iq-untrusted-url"},
      {"status host's proxy status", "http://murk-status/show-proxy-args", "HTTP/1.0 200 OK",
       "Proxy Status"},
      {"no such domain", "http://no-such-host.invalid:81/x", "HTTP/1.0 404 Non-existent domain",
       "no-such-host.invalid"},
      {"connect refused", "http://" + origin_host + ":" + std::to_string(closed) + "/",
       "HTTP/1.0 503 Connect failed", "Connection refused"},
      {"path that decodes to a NUL", web.url("/a%00"),
       "HTTP/1.0 400 Invalid header received from browser", ""},
  };
  size_t asked = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    const int fd = connect_browser();
    ASSERT_GE(fd, 0);
    AnswerReader answers(fd);
    ASSERT_TRUE(murk_test::send_all(fd, get(r.url)));
    const std::string answer = answers.next();
    EXPECT_EQ(answer.rfind(r.status_line + "\nConnection: keep-alive\nContent-Length: ", 0), 0u)
        << answer;
    EXPECT_NE(answer.find(r.in_body, answer.find("\n\n")), std::string::npos) << answer;

    expect_next_request_relayed(fd, &answers, &web, &asked);
    close(fd);
  }
}

// A page on a kept connection after which the next request could not be
// told from what is left of this one, or whose end a browser might read
// elsewhere, goes out as it always did and closes: a HEAD (the page's body
// comes anyway), a body, a request behind the first, a browser that does
// not ask, and the explanation page, whose status line ends in a carriage
// return.
TEST_F(KeptRelayPages, PagesCloseWhereTheNextRequestIsUnclear) {
  start_with("client-keepalive-timeout 30\n");
  NamedServer web("web");
  const std::string blocked = web.url("/ads/x");
  struct row {
    const char* label;
    std::string request;
    std::string status_line;
  };
  const row rows[] = {
      {"HEAD", "HEAD " + blocked + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.0 202 Request for blocked URL"},
      {"a body", "POST " + blocked + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.0 202 Request for blocked URL"},
      {"a body still to come", "GET " + blocked + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.0 202 Request for blocked URL"},
      {"a second request behind the first", get(blocked) + get(web.url("/next")),
       "HTTP/1.0 202 Request for blocked URL"},
      {"1.0", get(blocked, "HTTP/1.0"), "HTTP/1.0 202 Request for blocked URL"},
      {"asked to close", get(blocked, "HTTP/1.1", "Connection: close\r\n"),
       "HTTP/1.0 202 Request for blocked URL"},
      {"explanation page", get("http://murkgate.invalid/iq-blocked-url?a+b+c"),
       "HTTP/1.0 200 OK\r"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    const int fd = connect_browser();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(murk_test::send_all(fd, r.request));
    const std::string answer = murk_test::recv_until_close(fd, 5s);
    EXPECT_TRUE(has_ended(fd));
    close(fd);
    EXPECT_EQ(answer.rfind(r.status_line + "\n", 0), 0u) << answer;
    const std::string head = answer.substr(0, answer.find("\n\n"));
    EXPECT_EQ(head.find("Connection:"), std::string::npos) << answer;
    EXPECT_EQ(head.find("Content-Length:"), std::string::npos) << answer;
    // One answer only: the request behind the first was not served.
    EXPECT_EQ(answer.find("HTTP/", 1), std::string::npos) << answer;
  }
  EXPECT_TRUE(web.arrivals().empty());
}

// Without client-keepalive-timeout, a browser that asks to keep gets the
// page's bytes exactly as one that does not, and the connection closes.
TEST_F(KeptRelayPages, EmptyConfigurationSendsThePagesAsTheyWere) {
  start_with("");
  for (const std::string& url :
       {"http://" + origin_host + "/ads/x", std::string("http://no-such-host.invalid:81/x")}) {
    SCOPED_TRACE(url);
    std::string answers[2];
    for (int i = 0; i < 2; ++i) {
      const int fd = connect_browser();
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(murk_test::send_all(fd, i == 0 ? get(url) : get(url, "HTTP/1.0")));
      answers[i] = murk_test::recv_until_close(fd, 5s);
      EXPECT_TRUE(has_ended(fd));
      close(fd);
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(answers[0].find("Connection:"), std::string::npos) << answers[0];
    EXPECT_EQ(answers[0].find("Content-Length:"), std::string::npos) << answers[0];
  }
}

// A server that fails before any of its answer: the timeout page, or the
// page of a failed read, keeps the connection, and the next request on it
// is relayed on its own. Once part of an answer's head came, the page
// closes: the next bytes could belong to no request the browser made.
TEST_F(KeptRelayPages, AFailedServersPageKeepsOnlyWhenNoAnswerBegan) {
  start_with("client-keepalive-timeout 30\nserver-idle-timeout 1\n");
  NamedServer web("web");
  auto reset = [](int fd) {
    const linger abort_at_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
  };
  const std::string part_of_a_head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n";
  struct row {
    const char* label;
    relay_test::Origin::Answer answer;
    std::string status_line;
    bool kept;
  };
  const row rows[] = {
      {"silent", [](int fd, const std::string&) { murk_test::recv_until_close(fd, 10s); },
       "HTTP/1.0 504 Gateway Timeout", true},
      {"reset", [&](int fd, const std::string&) { reset(fd); }, "HTTP/1.0 503 Connect failed",
       true},
      {"part of a head, then silent",
       [&](int fd, const std::string&) {
         murk_test::send_all(fd, part_of_a_head);
         murk_test::recv_until_close(fd, 10s);
       },
       "HTTP/1.0 504 Gateway Timeout", false},
      {"part of a head, then a reset",
       [&](int fd, const std::string&) {
         murk_test::send_all(fd, part_of_a_head);
         reset(fd);
       },
       "HTTP/1.0 503 Connect failed", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    relay_test::Origin failing(r.answer);
    const int fd = connect_browser();
    ASSERT_GE(fd, 0);
    const std::string url = "http://" + origin_host + ":" + std::to_string(failing.port()) + "/";
    ASSERT_TRUE(murk_test::send_all(fd, get(url)));
    if (!r.kept) {
      const std::string answer = murk_test::recv_until_close(fd, 5s);
      EXPECT_TRUE(has_ended(fd));
      EXPECT_EQ(answer.rfind(r.status_line + "\nContent-Type: text/html\n\n", 0), 0u) << answer;
      close(fd);
      continue;
    }
    AnswerReader answers(fd);
    const std::string answer = answers.next();
    EXPECT_EQ(answer.rfind(r.status_line + "\nConnection: keep-alive\nContent-Length: ", 0), 0u)
        << answer;
    EXPECT_EQ(answer.substr(answer.size() - 8), "</html>\n") << answer;
    ASSERT_TRUE(murk_test::send_all(fd, get(web.url("/next"))));
    const std::string next = answers.next();
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
    EXPECT_EQ(next.substr(next.size() - 7), "\r\n\r\nweb") << next;
    EXPECT_TRUE(answers.nothing_pending());
    close(fd);
  }
}

}  // namespace
