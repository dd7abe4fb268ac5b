// The relay's header rules end to end: what a recording server on 127.0.0.2
// receives from a browser's identifying lines under each configuration, what
// the browser gets back of a server's Set-Cookie and Connection lines, the
// jar file's records, and a kept-alive browser (curl with two URLs) whose
// second request, for a Murkway key, must not reach the first one's server.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/relay_support.h"
#include "tests/support/mwp_client.h"

namespace {

using namespace std::chrono_literals;
using relay_test::Origin;
using relay_test::origin_host;

constexpr char vanilla_cookie[] =
    "NOTICE=TO_WHOM_IT_MAY_CONCERN_Do_not_send_me_any_copyrighted_information_"
    "other_than_the_document_that_I_am_requesting_or_any_of_its_necessary_"
    "components._In_particular_do_not_send_me_any_cookies_that_are_subject_to_"
    "a_claim_of_copyright_by_anybody._Take_notice_that_I_refuse_to_be_bound_"
    "by_any_license_condition_(copyright_or_otherwise)_applying_to_any_cookie._";

std::string url(int port, const std::string& path) {
  return "http://" + origin_host + ":" + std::to_string(port) + path;
}

// Every line the client rules look at, plus two they leave alone.
constexpr char browser_lines[] =
    "Host: h.test\r\n"
    "Referer: http://r.test/page\r\n"
    "User-Agent: Browser/9\r\n"
    "UA-CPU: x86\r\n"
    "From: me@home.test\r\n"
    "Cookie: a=1\r\n"
    "X-Forwarded-For: 10.0.0.1\r\n"
    "Range: bytes=5-\r\n"
    "Range:\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "Connection: keep-alive\r\n"
    "Accept: */*\r\n"
    "\r\n";

class Headers : public ::testing::Test {
 protected:
  void start(const std::string& rc) { relay_ = relay_test::start_relay(dir_, rc); }
  void TearDown() override {
    if (HasFailure() && relay_.gateway.process) {
      std::fprintf(stderr, "%s\n", relay_.gateway.process->describe().c_str());
    }
  }
  murk_test::TempDir dir_;
  relay_test::Relay relay_;
};

TEST_F(Headers, TheServerGetsWhatTheConfigurationAllows) {
  const std::string jar = "jarfile " + dir_.file("jar") + "\n";
  struct Case {
    std::string rc;
    std::string sent;  // the lines between the request line and the end
  };
  const std::string default_agent = "User-Agent: Mozilla/3.01Gold (Macintosh; I; 68K)\r\n";
  const Case cases[] = {
      {"", "Host: h.test\r\n" + default_agent + "Range: bytes=5-\r\nAccept: */*\r\n"},
      {"referrer .\nuser-agent .\nfrom .\n",
       "Host: h.test\r\nReferer: http://r.test/page\r\nUser-Agent: Browser/9\r\n"
       "UA-CPU: x86\r\nFrom: me@home.test\r\nRange: bytes=5-\r\nAccept: */*\r\n"},
      {"referer http://mine.test/\nuser-agent Agent 2\nfrom nobody@nowhere.test\n",
       "Host: h.test\r\nReferer: http://mine.test/\r\nUser-Agent: Agent 2\r\n"
       "From: nobody@nowhere.test\r\nRange: bytes=5-\r\nAccept: */*\r\n"},
      // Without a cookie file no site may have the browser's cookies, so "@"
      // sends neither its Referer nor its User-Agent.
      {"referrer @\nuser-agent @\nfrom @\n",
       "Host: h.test\r\n" + default_agent + "From: @\r\nRange: bytes=5-\r\nAccept: */*\r\n"},
      {"add-forwarded-header\nadd-header X-A: 1\nadd-header X-B: two words\n"
       "wafer w=1 2\nwafer v=3;x\n",
       "Host: h.test\r\n" + default_agent +
           "Range: bytes=5-\r\nAccept: */*\r\nCookie: w=1+2; v=3%3Bx\r\n"
           "X-Forwarded-For: 10.0.0.1, 127.0.0.1\r\nX-A: 1\r\nX-B: two words\r\n"},
      {jar, "Host: h.test\r\n" + default_agent + "Range: bytes=5-\r\nAccept: */*\r\nCookie: " +
                vanilla_cookie + "\r\n"},
      {jar + "suppress-vanilla-wafer\n",
       "Host: h.test\r\n" + default_agent + "Range: bytes=5-\r\nAccept: */*\r\n"},
      {jar + "wafer w=1\n",
       "Host: h.test\r\n" + default_agent + "Range: bytes=5-\r\nAccept: */*\r\nCookie: w=1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    Origin origin([](int fd, const std::string&) {
      murk_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    start(c.rc);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
              relay_.exchange("GET " + url(origin.port(), "/p") + " HTTP/1.1\r\n" +
                              browser_lines));
    ASSERT_EQ(1u, origin.requests().size());
    // The browser's "Host: h.test" gives way to the request line's authority.
    std::string sent = c.sent;
    sent.replace(0, sent.find("\r\n"), "Host: " + origin_host + ":" + std::to_string(origin.port()));
    EXPECT_EQ("GET /p HTTP/1.1\r\n" + sent + "Connection: close\r\n\r\n",
              origin.requests()[0]);
    relay_.gateway.process->stop();
  }
}

TEST_F(Headers, ServerCookiesGoToTheJarAndConnectionLinesAreReplaced) {
  const std::string jar = dir_.file("cookies.jar");
  Origin origin([](int fd, const std::string&) {
    murk_test::send_all(fd,
                        "HTTP/1.1 200 OK\r\nSet-Cookie: id=1; path=/\r\n"
                        "Connection: keep-alive\r\nset-cookie:b=2\r\nSet-Cookie:\r\n"
                        "Keep-Alive: timeout=5\r\n\r\nbody");
  });
  start("jarfile " + jar + "\n");
  // Without a cookie file no site's cookies are accepted: the browser gets
  // none of them, yet the jar has them all.
  EXPECT_EQ("HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\nConnection: close\r\n\r\nbody",
            relay_.exchange("GET " + url(origin.port(), "/") + " HTTP/1.0\r\n\r\n"));
  const std::string host = origin_host + "\t";
  EXPECT_EQ(host + "id=1; path=/\n" + host + "b=2\n" + host + "\n", murk_test::read_file(jar));
}

// An interim answer (100 Continue, 103 Early Hints) comes before the final
// one with a header block of its own. Each block is filtered: the final
// one's Set-Cookie obeys the cookie rules and it ends with the relay's
// "Connection: close", so the browser does not keep the connection for its
// next request. The blocks come in one piece or one after the other.
TEST_F(Headers, InterimAnswersAndTheFinalOneAreEachFiltered) {
  const std::string interim = "HTTP/1.1 100 Continue\r\nSet-Cookie: early=1\r\n\r\n";
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n";
  const std::string final_answer =
      "HTTP/1.1 200 OK\r\nSet-Cookie: late=2\r\nConnection: keep-alive\r\n"
      "Content-Length: 4\r\n\r\nbody";
  const std::string jar = dir_.file("jar");
  start("jarfile " + jar + "\n");
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "apart" : "in one piece");
    Origin origin([&](int fd, const std::string&) {
      if (apart) {
        murk_test::send_all(fd, interim);
        std::this_thread::sleep_for(50ms);
        murk_test::send_all(fd, hints);
        std::this_thread::sleep_for(50ms);
        murk_test::send_all(fd, final_answer);
      } else {
        murk_test::send_all(fd, interim + hints + final_answer);
      }
    });
    EXPECT_EQ("HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\n"
              "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\nConnection: close\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody",
              relay_.exchange("POST " + url(origin.port(), "/") +
                              " HTTP/1.1\r\nExpect: 100-continue\r\n"
                              "Content-Length: 0\r\n\r\n"));
  }
  const std::string host = origin_host + "\t";
  EXPECT_EQ(host + "early=1\n" + host + "late=2\n" + host + "early=1\n" + host + "late=2\n",
            murk_test::read_file(jar));
}

// Each site's cookie-file line decides whether the browser's cookies (and,
// with "@", its Referer and User-Agent) go to it and whether what it sets
// comes back; wafers go everywhere and the jar records every cookie set.
TEST_F(Headers, CookieFileLinesDecideBothDirections) {
  auto answer = [](int fd, const std::string&) {
    murk_test::send_all(fd, "HTTP/1.0 200 OK\r\nSet-Cookie: s=1\r\n\r\n");
  };
  Origin both(answer), send_only(answer), accept_only(answer), neither(answer), unlisted(answer);
  auto pattern = [](const Origin& o) { return origin_host + ":" + std::to_string(o.port()); };
  const std::string cookie_file = dir_.file("cookies");
  murk_test::write_file(cookie_file, pattern(both) + "\n>" + pattern(send_only) + "\n<" +
                                         pattern(accept_only) + "\n~" + pattern(neither) + "\n");
  const std::string jar = dir_.file("jar");
  start("cookiefile " + cookie_file + "\njarfile " + jar +
        "\nreferrer @\nuser-agent @\nwafer w=1\n");

  const std::string kept =
      "Referer: http://r.test/\r\nUser-Agent: B/1\r\nCookie: a=1; w=1\r\n";
  const std::string withheld =
      "User-Agent: Mozilla/3.01Gold (Macintosh; I; 68K)\r\nCookie: w=1\r\n";
  struct Case {
    const char* name;
    Origin* origin;
    std::string sent;
    bool set_cookie_back;
  };
  const Case cases[] = {
      {"sent and accepted", &both, kept, true},
      {"sent only", &send_only, kept, false},
      {"accepted only", &accept_only, withheld, true},
      {"neither", &neither, withheld, false},
      {"no line", &unlisted, withheld, false},
  };
  std::string records;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string back = c.set_cookie_back ? "Set-Cookie: s=1\r\n" : "";
    EXPECT_EQ("HTTP/1.0 200 OK\r\n" + back + "Connection: close\r\n\r\n",
              relay_.exchange("GET " + url(c.origin->port(), "/") +
                              " HTTP/1.0\r\nCookie: a=1\r\nReferer: http://r.test/\r\n"
                              "User-Agent: B/1\r\n\r\n"));
    ASSERT_EQ(1u, c.origin->requests().size());
    EXPECT_EQ("GET / HTTP/1.0\r\n" + c.sent + "Connection: close\r\n\r\n",
              c.origin->requests()[0]);
    records += origin_host + "\ts=1\n";
  }
  EXPECT_EQ(records, murk_test::read_file(jar));
}

// Connections answered side by side each write their record with one call:
// no record lands inside another.
TEST_F(Headers, ConcurrentJarRecordsStayWhole) {
  const std::string jar = dir_.file("cookies.jar");
  Origin origin([](int fd, const std::string& request) {
    // The path names the cookie: a long one, so that a record written in
    // pieces would show.
    const std::string name = request.substr(5, request.find(' ', 5) - 5);
    murk_test::send_all(fd, "HTTP/1.0 200 OK\r\nSet-Cookie: " + name + "=" +
                                std::string(6000, 'v') + "\r\n\r\n");
  });
  start("jarfile " + jar + "\nsuppress-vanilla-wafer\n");
  constexpr int browsers = 24;
  std::vector<std::thread> threads;
  for (int i = 0; i < browsers; ++i) {
    threads.emplace_back([this, &origin, i] {
      relay_.exchange("GET " + url(origin.port(), "/c" + std::to_string(i)) + " HTTP/1.0\r\n\r\n");
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> expected;
  for (int i = 0; i < browsers; ++i) {
    expected.push_back(origin_host + "\tc" + std::to_string(i) + "=" + std::string(6000, 'v'));
  }
  std::vector<std::string> records;
  const std::string text = murk_test::read_file(jar);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(std::string::npos, end) << "the jar ends inside a record";
    records.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(expected.begin(), expected.end());
  std::sort(records.begin(), records.end());
  EXPECT_TRUE(expected == records) << records.size() << " records, some torn";
}

// A web server that keeps a connection for request after request unless the
// request says "Connection: close", recording each.
class KeepAliveOrigin {
 public:
  KeepAliveOrigin()
      : peer_([this](int fd, int) {
          for (;;) {
            const std::string request = relay_test::read_request(fd);
            if (request.empty()) return;
            {
              std::lock_guard<std::mutex> hold(mutex_);
              requests_.push_back(request);
            }
            murk_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nfrom the web\n");
            if (request.find("\r\nConnection: close\r\n") != std::string::npos) return;
          }
        }, origin_host) {}
  int port() const { return peer_.port(); }
  int connections() const { return peer_.connections(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;  // guards requests_
  std::vector<std::string> requests_;
  murk_test::ScriptedPeer peer_;
};

// curl keeps its proxy connection for the next URL when the answer lets it.
// The relay serves one request per connection: had it let curl keep it, the
// request for the key would have gone to the web server, Cookie and all.
TEST(KeptAliveBrowser, EachRequestReachesItsOwnPlace) {
  murk_test::TempDir dir;
  murk_test::RunningNode node = murk_test::start_murknode(dir);
  ASSERT_TRUE(node.process) << "murknode did not start";
  const std::string reply = murk_test::mwp_put(node.port, "KSK@hdr-kept-alive", "", "node bytes");
  ASSERT_EQ(0u, reply.rfind("Success\n", 0)) << reply;

  KeepAliveOrigin web;
  murk_test::TempDir gate_dir;
  murk_test::RunningGateway gate =
      murk_test::start_murkgate(gate_dir, node.port, "", {"-w", relay_test::block_password});
  ASSERT_TRUE(gate.process);
  ASSERT_FALSE(murk_test::http_exchange(gate.port, "GET http://murk/noblock?" +
                                                       relay_test::block_password +
                                                       " HTTP/1.0\r\n\r\n")
                   .empty());

  std::unique_ptr<murk_test::Process> curl = murk_test::Process::start(
      {"/usr/bin/curl", "-sS", "-x", "http://127.0.0.1:" + std::to_string(gate.port),
       url(web.port(), "/first"), "http://murk/KSK@hdr-kept-alive"});
  ASSERT_EQ(0, curl->wait(10s)) << curl->describe();
  EXPECT_EQ("from the web\nnode bytes", curl->output());

  EXPECT_EQ(1, web.connections());
  const std::vector<std::string> seen = web.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(0u, seen[0].rfind("GET /first HTTP/1.1\r\n", 0)) << seen[0];
  EXPECT_EQ(std::string::npos, seen[0].find("KSK@")) << seen[0];
  EXPECT_TRUE(gate.process->wait_for_output("200: KSK@hdr-kept-alive\n", 5s))
      << gate.process->describe();
  const std::string out = gate.process->output();
  EXPECT_EQ(out.find("200: KSK@hdr-kept-alive\n"), out.rfind("200: KSK@hdr-kept-alive\n"));
}

}  // namespace
