// Message framing through the relay, end to end: a recording server on
// 127.0.0.2 gets exactly the request a browser's bytes declare (a pipelined
// second request, bytes behind a body and smuggling attempts never reach
// it), contradictory or misspelled requests get the bad-request reply with
// nothing sent on, and a browser gets exactly the answer the server's
// framing declares, with every spelling of a cookie line filtered alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/relay_support.h"

namespace {

using namespace std::chrono_literals;
using relay_test::origin_host;

constexpr char bad_request[] = "HTTP/1.0 400 Invalid header received from browser\n\n";
constexpr char short_answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr char short_answer_relayed[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// A server that records every byte a connection brings: it reads `wanted`
// bytes (what the relay should send), answers, and records whatever else
// comes until the relay closes.
class Recorder {
 public:
  explicit Recorder(std::string answer = short_answer)
      : peer_([this, answer](int fd, int) {
          std::string got = murk_test::recv_exactly(fd, wanted_, 5s);
          {
            std::lock_guard<std::mutex> hold(mutex_);
            wanted_came_ = got.size() == wanted_;
            arrived_.notify_all();
          }
          murk_test::send_all(fd, answer);
          got += murk_test::recv_until_close(fd, 5s);
          std::lock_guard<std::mutex> hold(mutex_);
          received_.push_back(got);
          arrived_.notify_all();
        }, origin_host) {}
  int port() const { return peer_.port(); }
  std::string authority() const { return origin_host + ":" + std::to_string(port()); }
  int connections() const { return peer_.connections(); }
  void expect(size_t bytes) { wanted_ = bytes; }
  // True once a connection brought the bytes expected.
  bool wanted_came() {
    std::unique_lock<std::mutex> hold(mutex_);
    return arrived_.wait_for(hold, 5s, [this] { return wanted_came_; });
  }
  // What the first connection brought, once the relay has closed it.
  std::string first_received() {
    std::unique_lock<std::mutex> hold(mutex_);
    arrived_.wait_for(hold, 5s, [this] { return !received_.empty(); });
    return received_.empty() ? "(nothing recorded)" : received_.front();
  }

 private:
  std::atomic<size_t> wanted_{0};
  std::mutex mutex_;  // guards received_ and wanted_came_
  std::condition_variable arrived_;
  bool wanted_came_ = false;
  std::vector<std::string> received_;
  murk_test::ScriptedPeer peer_;
};

class Framing : public ::testing::Test {
 protected:
  void SetUp() override { relay_ = relay_test::start_relay(dir_, ""); }
  void TearDown() override {
    if (HasFailure() && relay_.gateway.process) {
      std::fprintf(stderr, "%s\n", relay_.gateway.process->describe().c_str());
    }
  }
  murk_test::TempDir dir_;
  relay_test::Relay relay_;
};

// "@" in a case's texts stands for the recording server's host:port.
std::string with_authority(std::string text, const std::string& authority) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, authority);
    at += authority.size();
  }
  return text;
}

TEST_F(Framing, TheServerGetsExactlyTheDeclaredRequest) {
  struct Case {
    const char* name;
    const char* sent;      // by the browser
    const char* received;  // by the server; empty: nothing, and the bad-request reply
  };
  const Case cases[] = {
      {"pipelined second request",
       "GET http://@/p1 HTTP/1.1\r\nHost: @\r\n\r\n"
       "GET http://@/p2 HTTP/1.1\r\nHost: @\r\nCookie: a=1\r\nReferer: http://murk/x\r\n"
       "User-Agent: Real/1\r\n\r\n",
       "GET /p1 HTTP/1.1\r\nHost: @\r\nConnection: close\r\n\r\n"},
      {"bytes behind a bodiless request", "GET http://@/g HTTP/1.0\r\n\r\nxyz",
       "GET /g HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"bytes behind a Content-Length body",
       "POST http://@/f HTTP/1.0\r\nContent-Length: 5\r\n\r\nhelloGET /x HTTP/1.0\r\n\r\n",
       "POST /f HTTP/1.0\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"chunked body up to its last chunk",
       "POST http://@/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n"},
      {"chunked body with an extension and a trailer",
       "POST http://@/c HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: v\r\n\r\nrest",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n"
       "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: v\r\n\r\n"},
      {"Host that disagrees with the request line",
       "GET http://@/h HTTP/1.1\r\nHost: other.example\r\nAccept: */*\r\nHost: third\r\n\r\n",
       "GET /h HTTP/1.1\r\nHost: @\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"proxy credentials and the way here",
       "GET http://@/a HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n"
       "Forwarded: for=10.0.0.1\r\nVia: 1.1 other-proxy\r\nAccept: */*\r\n\r\n",
       "GET /a HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"both framings",
       "POST http://@/s HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       ""},
      {"two different lengths",
       "POST http://@/s HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", ""},
      {"a length that is no number", "POST http://@/s HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc",
       ""},
      {"codings that do not end in chunked",
       "POST http://@/s HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", ""},
      {"chunked twice",
       "POST http://@/s HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       ""},
      {"malformed chunk size",
       "POST http://@/s HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       ""},
      {"chunk data longer than its size",
       "POST http://@/s HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello!\r\n0\r\n\r\n",
       ""},
      {"blank before a colon", "GET http://@/b HTTP/1.1\r\nCookie : a=1\r\n\r\n", ""},
      {"tab before a colon", "GET http://@/b HTTP/1.1\r\nReferer\t: http://murk/\r\n\r\n", ""},
      {"folded line", "GET http://@/b HTTP/1.1\r\nAccept: text/html\r\n Cookie: a=1\r\n\r\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder server;
    const std::string received = with_authority(c.received, server.authority());
    server.expect(received.size());
    const std::string answer = relay_.exchange(with_authority(c.sent, server.authority()));
    if (received.empty()) {
      EXPECT_EQ(bad_request, answer);
      EXPECT_EQ(0, server.connections());
      continue;
    }
    EXPECT_EQ(short_answer_relayed, answer);
    EXPECT_EQ(received, server.first_received());
    EXPECT_EQ(1, server.connections());
  }
}

// A chunk that turns out malformed after the body's start went out ends the
// request there: the server has only the chunks before it, and a browser
// still waiting for its answer gets the bad-request reply.
TEST_F(Framing, AMalformedChunkLaterInTheBodyEndsTheRequest) {
  Recorder server("");
  const std::string head = "POST http://" + server.authority() +
                           "/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  const std::string forwarded =
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n";
  server.expect(forwarded.size());
  const int browser = murk_test::connect_tcp(relay_.port());
  ASSERT_GE(browser, 0);
  ASSERT_TRUE(murk_test::send_all(browser, head));
  ASSERT_TRUE(server.wanted_came());
  ASSERT_TRUE(murk_test::send_all(browser, "zz\r\nmore\r\n0\r\n\r\n"));
  EXPECT_EQ(bad_request, murk_test::recv_until_close(browser, 5s));
  close(browser);
  EXPECT_EQ(forwarded, server.first_received());
}

// The answer ends where its framing says; what the server sends after that
// (here it even keeps the connection open) never reaches the browser.
TEST_F(Framing, TheBrowserGetsExactlyTheDeclaredAnswer) {
  struct Case {
    const char* name;
    const char* method;
    const char* sent;     // by the server
    const char* relayed;  // to the browser
  };
  const Case cases[] = {
      {"bytes past the length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"bytes past the last chunk", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
       "HTTP/1.1 200 OK\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n"},
      {"an answer to HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\nhello",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"not modified", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder server(c.sent);
    const std::string request =
        std::string(c.method) + " http://" + server.authority() + "/ HTTP/1.1\r\n\r\n";
    server.expect((std::string(c.method) + " / HTTP/1.1\r\nConnection: close\r\n\r\n").size());
    EXPECT_EQ(c.relayed, relay_.exchange(request));
  }
}

// Conflicting framing: the relay cannot know the end, so it passes the
// answer on to the server's close and ends the browser connection there.
TEST_F(Framing, ConflictingAnswerFramingIsRelayedToTheClose) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nok\r\n0\r\n\r\nmore";
  relay_test::Origin server([&answer](int fd, const std::string&) {
    murk_test::send_all(fd, answer);
  });
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n2\r\nok\r\n0\r\n\r\nmore",
            relay_.exchange("GET http://" + origin_host + ":" + std::to_string(server.port()) +
                            "/ HTTP/1.0\r\n\r\n"));
}

// Every spelling of a cookie-setting line meets the Set-Cookie rule: a blank
// before the colon, another letter case, a folded value, Set-Cookie2.
TEST(AnswerSpelling, EverySetCookieSpellingMeetsTheCookieRule) {
  const std::string answer =
      "HTTP/1.0 200 OK\r\nSet-Cookie : a=1\r\nSET-COOKIE: b=2\r\nSet-Cookie: c=3;\r\n"
      " path=/\r\nSet-Cookie2: d=4\r\nSet-Cookie\t: e=5\r\nX-Kept: yes\r\n\r\n";
  relay_test::Origin server([&answer](int fd, const std::string&) {
    murk_test::send_all(fd, answer);
  });
  const std::string pattern = origin_host + ":" + std::to_string(server.port());
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "cookie file accepts" : "no cookie file");
    murk_test::TempDir dir;
    std::string rc;
    if (accepted) {
      murk_test::write_file(dir.file("cookies"), "<" + pattern + "\n");
      rc = "cookiefile " + dir.file("cookies") + "\n";
    }
    relay_test::Relay relay = relay_test::start_relay(dir, rc);
    const std::string cookies =
        accepted ? "Set-Cookie: a=1\r\nSET-COOKIE: b=2\r\nSet-Cookie: c=3; path=/\r\n"
                   "Set-Cookie2: d=4\r\nSet-Cookie: e=5\r\n"
                 : "";
    EXPECT_EQ("HTTP/1.0 200 OK\r\n" + cookies + "X-Kept: yes\r\nConnection: close\r\n\r\n",
              relay.exchange("GET http://" + pattern + "/ HTTP/1.0\r\n\r\n"));
  }
}

// Proxy credentials are the business of murkgate's own upstream HTTP proxy
// only, and only of the one "forward-proxy-auth" names: the browser's
// Proxy-Authorization goes to it, its Proxy-Authenticate comes back.
TEST(ProxyCredentials, ReachOnlyTheNamedForwardProxy) {
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
      "Content-Length: 0\r\n\r\n";
  const std::string request =
      "GET http://example.test/x HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n";
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "another proxy named");
    Recorder proxy(challenge);
    murk_test::TempDir dir;
    murk_test::write_file(dir.file("forward"), "example.test " + proxy.authority() + " . .\n");
    const std::string named_proxy = named ? proxy.authority() : origin_host + ":1";
    relay_test::Relay relay = relay_test::start_relay(
        dir, "forwardfile " + dir.file("forward") + "\nforward-proxy-auth " + named_proxy + "\n");
    const std::string credentials = named ? "Proxy-Authorization: Basic dTpw\r\n" : "";
    const std::string received = "GET http://example.test/x HTTP/1.1\r\n" + credentials +
                                 "Connection: close\r\n\r\n";
    proxy.expect(received.size());
    const std::string back = named ? "Proxy-Authenticate: Basic realm=\"p\"\r\n" : "";
    EXPECT_EQ("HTTP/1.1 407 Proxy Authentication Required\r\n" + back +
                  "Content-Length: 0\r\nConnection: close\r\n\r\n",
              relay.exchange(request));
    EXPECT_EQ(received, proxy.first_received());
  }
}

}  // namespace
