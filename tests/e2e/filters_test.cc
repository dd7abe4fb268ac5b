// The rule files end to end: murkgate with a block, cookie and trust file
// beside it (named relative to its folder), between a raw-HTTP browser and
// recording servers on 127.0.0.2. Block patterns and exceptions, the 202
// responses and the pages their links lead to, trust learning seen by the
// next connection, cookie permissions per site, reloads while a long transfer
// keeps the version it started with, the status page, and a path whose
// escapes decode to a NUL.
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/relay_support.h"
#include "tests/support/relay_pages.h"

namespace {

using namespace std::chrono_literals;
using relay_test::Origin;
using relay_test::origin_host;

using murk_test::logotype;

constexpr char ok_answer[] = "HTTP/1.0 200 OK\r\n\r\nok";
// What the browser gets of it: the relay ends every response header block
// with its own line.
constexpr char relayed_ok[] = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nok";

std::string short_response(const std::string& what, const std::string& page,
                           const std::string& query) {
  return "HTTP/1.0 202 Request for " + what +
         " URL\n"
         "Pragma: no-cache\n"
         "Last-Modified: Thu Jul 31, 1997 07:42:22 pm GMT\n"
         "Expires:       Thu Jul 31, 1997 07:42:22 pm GMT\n"
         "Content-Type: text/html\n"
         "\n"
         "<html>\n<head>\n<title>Internet Quellspire: Request for " +
         what +
         " URL</title>\n</head>\n"
         "<body bgcolor=\"#ffffff\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
         "<center><a href=http://murkgate.invalid/" +
         page + "?" + query + ">" + logotype + "</a></center>\n</body>\n</html>\n";
}

// The link target of a 202 response.
std::string link_of(const std::string& response) {
  const size_t at = response.find("<a href=");
  if (at == std::string::npos) return "";
  const size_t end = response.find('>', at);
  return response.substr(at + 8, end - at - 8);
}

class Filters : public ::testing::Test {
 protected:
  void start(const std::string& rc) { relay_ = relay_test::start_relay(dir_, rc); }
  void TearDown() override {
    if (HasFailure() && relay_.gateway.process) {
      std::fprintf(stderr, "%s\n", relay_.gateway.process->describe().c_str());
    }
  }
  // Writes a rule file in the relay's folder with a modification time of its
  // own: reloads are decided by whole seconds, so tests never rely on the clock.
  void write_rules(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    murk_test::write_file(path, text);
    const timeval times[2] = {{next_mtime_, 0}, {next_mtime_, 0}};
    ++next_mtime_;
    ASSERT_EQ(0, utimes(path.c_str(), times));
  }
  std::string get(const std::string& url, const std::string& lines = "") {
    return relay_.exchange("GET " + url + " HTTP/1.0\r\n" + lines + "\r\n");
  }
  murk_test::TempDir dir_;
  relay_test::Relay relay_;
  time_t next_mtime_ = 1300000000;
};

std::string origin_url(const Origin& origin, const std::string& path) {
  return "http://" + origin_host + ":" + std::to_string(origin.port()) + path;
}

TEST_F(Filters, BlockPatternsDomainsPortsPathsAndExceptions) {
  Origin origin([](int fd, const std::string&) { murk_test::send_all(fd, ok_answer); });
  write_rules("blockfile", "");
  start("blockfile blockfile\n");
  const std::string port = std::to_string(origin.port());
  struct Case {
    std::string rules;
    std::string path;
    bool blocked;
  };
  const Case cases[] = {
      {"127.0.0.2", "/x", true},
      {"0.0.2", "/x", true},           // fewer parts: the host ends in them
      {"1.0.0.2", "/x", false},        // "1" is not the part "127"
      {"*.127.0.0.2", "/x", false},    // more parts than the host
      {"12*.0.0.2", "/x", true},       // "*" takes the rest of a part
      {"*", "/x", true},
      {".", "/x", true},               // no parts: every host
      {"127.0.0.2:" + port, "/x", true},
      {"127.0.0.2:1", "/x", false},
      {"/ads", "/ads/x.gif", true},
      {"/ads", "/adsl", true},
      {"/ads", "/Ads", false},
      {"127.0.0.2/ads", "/x/ads", false},
      {"127.0.0.2\n~127.0.0.2/public", "/public/x", false},
      {"127.0.0.2\n~127.0.0.2/public", "/other", true},
      {"~127.0.0.2/public\n127.0.0.2", "/public/x", true},
      {"~\n", "/x", false},            // a bare prefix is no rule
      {"  127 . 0 . 0 . 2 / a  # comment", "/a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules + " for " + c.path);
    write_rules("blockfile", c.rules + "\n");
    const std::string answer = get(origin_url(origin, c.path));
    if (c.blocked) {
      EXPECT_EQ(0u, answer.find("HTTP/1.0 202 Request for blocked URL\n")) << answer;
    } else {
      EXPECT_EQ(relayed_ok, answer);
    }
  }
}

TEST_F(Filters, BlockedResponseLinksToItsEncodedExplanation) {
  write_rules("blockfile", "/ads\n");
  start("blockfile blockfile\n");
  // No server is ever asked: the host does not even resolve.
  const std::string answer = get("http://a<b.test:81/ads/x.gif?q=\"1\"");
  EXPECT_EQ(short_response("blocked", "iq-blocked-url",
                           "a%3Cb.test%3A81+%2Fads%2Fx.gif%3Fq%3D%221%22+%2Fads"),
            answer);

  // The path holds a "?", so its query splits into more than four fields.
  const std::string undefined = get(link_of(answer));
  EXPECT_NE(std::string::npos,
            undefined.find("intercepted the request for undefined_host/undefined_path\n"
                           "because the URL matches the following pattern in the "
                           "blockfile: undefined_pattern\n</body>\n</html>\n"))
      << undefined;

  const std::string page = get(link_of(get("http://a<b.test/ads/<i>")));
  const std::string head =
      "HTTP/1.0 200 OK\r\n"
      "Pragma: no-cache\n"
      "Last-Modified: Thu Jul 31, 1997 07:42:22 pm GMT\n"
      "Expires:       Thu Jul 31, 1997 07:42:22 pm GMT\n"
      "Content-Type: text/html\n"
      "\n"
      "<html>\n<head>\n<title>Internet Quellspire: Request for blocked URL</title>\n"
      "</head>\n"
      "<body bgcolor=\"#f8f8f0\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
      "<center><h1>" +
      std::string(logotype) + "</h1></center>\nThe " + logotype + " Proxy <a href=\"";
  EXPECT_EQ(0u, page.find(head)) << page;
  EXPECT_NE(std::string::npos,
            page.find("/README.md\">(")) << page;
  EXPECT_NE(std::string::npos,
            page.find("intercepted the request for a&lt;b.test/ads/&lt;i&gt;\n"
                      "because the URL matches the following pattern in the blockfile: "
                      "/ads\n</body>\n</html>\n"))
      << page;

  // The explanation pages answer on any host, in any folder, over 14
  // characters of their names; the query is the blocked request's.
  EXPECT_NE(std::string::npos,
            get("http://other.test/d/iq-blocked-urlX?shop.test+%2Fads%2Fx.gif+%2Fads")
                .find("intercepted the request for shop.test/ads/x.gif\nbecause the URL "
                      "matches the following pattern in the blockfile: /ads\n"));
  EXPECT_NE(std::string::npos, get("http://other.test/iq-blocked-url")
                                   .find("request for undefined_host/undefined_path\n"));
}

TEST_F(Filters, UntrustedSitesAreRefusedAndTrustedReferrersTeachTheTrustFile) {
  std::atomic<int> served{0};
  Origin origin([&served](int fd, const std::string&) {
    ++served;
    murk_test::send_all(fd, ok_answer);
  });
  write_rules("trustfile", "~trusted.test\n+127.0.0.3\n+portal.test/links/\n");
  start("trustfile trustfile\ntrust_info_url http://help.test/why\n");
  const std::string site = "127.0.0.2:" + std::to_string(origin.port());

  const std::string refused = get(origin_url(origin, "/a.jpg"));
  EXPECT_EQ(short_response("untrusted", "iq-untrusted-url",
                           "127.0.0.2%3A" + std::to_string(origin.port()) +
                               "+%2Fa.jpg+undefined"),
            refused);
  const std::string page = get(link_of(refused));
  EXPECT_NE(std::string::npos,
            page.find("intercepted the request for " + site +
                      "/a.jpg\nbecause the URL is not trusted.\n<br><br>\n"
                      "The referrer in this request was <strong>undefined</strong><br>\n"
                      "<h3>The following referrers are trusted</h3>\n"
                      "127.0.0.3<br>\nportal.test/links/<br>\n"
                      "<p>You can learn more about what this means and what you may be "
                      "able to do about it by reading the following documents:<br>\n<ol>\n"
                      "<li> <a href=http://help.test/why>http://help.test/why</a><br>\n"
                      "</ol>\n</body>\n</html>\n"))
      << page;

  // A referrer that is no trusted one: refused, and nothing is learned. The
  // link of that refusal carries the Referer line, whose blank becomes a
  // "+": its page shows the values it cannot tell apart as undefined.
  const std::string with_referrer =
      get(origin_url(origin, "/a.jpg"), "Referer: http://portal.test/other\r\n");
  EXPECT_EQ(0u, with_referrer.find("HTTP/1.0 202 Request for untrusted URL\n"));
  EXPECT_NE(std::string::npos,
            with_referrer.find("+Referer%3A+http%3A%2F%2Fportal.test%2Fother>"));
  EXPECT_NE(std::string::npos,
            get(link_of(with_referrer))
                .find("request for undefined_host/undefined_path\nbecause the URL is not "
                      "trusted.\n<br><br>\nThe referrer in this request was "
                      "<strong>undefined</strong>"));
  EXPECT_EQ(0, served.load());

  // A trusted referrer's link goes through and is learned for the next
  // connection, which needs no referrer any more.
  EXPECT_EQ(relayed_ok,
            get(origin_url(origin, "/a.jpg"), "Referer: http://127.0.0.3/page\r\n"));
  EXPECT_EQ(relayed_ok, get(origin_url(origin, "/b.jpg")));
  EXPECT_EQ(2, served.load());

  // The learned lines of three kinds of request.
  get("http://pics.test:81/a.jpg", "Referer: http://portal.test/links/x\r\n");
  get("http://home.test/~alice/pics/x.jpg", "Referer: http://portal.test/links/x\r\n");
  get("http://home2.test/~alice", "Referer: http://portal.test/links/x\r\n");
  // A host that would write a wider pattern into the file is not learned.
  get("http://com#x/", "Referer: http://portal.test/links/x\r\n");
  get("http://*.com/", "Referer: http://portal.test/links/x\r\n");
  EXPECT_EQ(
      "~trusted.test\n+127.0.0.3\n+portal.test/links/\n~" + site +
          "\n~pics.test:81\n~home.test/~alice/\n~home2.test\n",
      murk_test::read_file(dir_.file("trustfile")));
  EXPECT_EQ(0u, get("http://home.test/~alice/other")
                    .find("HTTP/1.0 404 Non-existent domain"));
  EXPECT_EQ(0u, get("http://home.test/~bob/").find("HTTP/1.0 202"));
}

// Each connection appends its line with one write: lines of many at once
// never mix.
TEST_F(Filters, ConcurrentTrustLearningKeepsEveryLineWhole) {
  write_rules("trustfile", "+portal.test\n");
  start("trustfile trustfile\n");
  std::vector<std::thread> browsers;
  for (int i = 0; i < 20; ++i) {
    browsers.emplace_back([this, i] {
      get("http://site" + std::to_string(i) + ".invalid/~user" + std::to_string(i) +
              "/" + std::string(200, 'p'),
          "Referer: http://portal.test/\r\n");
    });
  }
  for (std::thread& browser : browsers) browser.join();
  const std::string text = murk_test::read_file(dir_.file("trustfile"));
  for (int i = 0; i < 20; ++i) {
    const std::string line =
        "\n~site" + std::to_string(i) + ".invalid/~user" + std::to_string(i) + "/\n";
    EXPECT_NE(std::string::npos, text.find(line)) << text;
  }
}

TEST_F(Filters, CookiePermissionsFollowTheCookieFile) {
  Origin origin([](int fd, const std::string&) {
    murk_test::send_all(fd, "HTTP/1.0 200 OK\r\nSet-Cookie: s=1\r\n\r\nok");
  });
  write_rules("cookiefile",
              "127.0.0.2/both\n<127.0.0.2/accept\n>127.0.0.2/send\n~127.0.0.2/neither\n");
  start("cookiefile cookiefile\n");
  struct Case {
    const char* path;
    bool sent, accepted;
  };
  const Case cases[] = {{"/both", true, true},     {"/accept", false, true},
                        {"/send", true, false},    {"/neither", false, false},
                        {"/unlisted", false, false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    const std::string answer = get(origin_url(origin, c.path), "Cookie: b=2\r\n");
    EXPECT_EQ(c.accepted, answer.find("Set-Cookie: s=1\r\n") != std::string::npos) << answer;
    ASSERT_EQ(i + 1, origin.requests().size());
    EXPECT_EQ(c.sent, origin.requests()[i].find("Cookie: b=2\r\n") != std::string::npos)
        << origin.requests()[i];
  }
}

// A download that started before the block file changed keeps its version
// to the end; new connections get the new one, and the reloads that run
// meanwhile must not release the old version under it.
TEST_F(Filters, ReloadWhileALongTransferKeepsItsVersion) {
  std::atomic<bool> finish{false};
  const std::string body(1 << 20, 'b');
  Origin origin([&finish, &body](int fd, const std::string& request) {
    if (request.find("GET /slow ") == std::string::npos) {
      murk_test::send_all(fd, ok_answer);
      return;
    }
    murk_test::send_all(fd, "HTTP/1.0 200 OK\r\n\r\n" + body.substr(0, 1000));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!finish && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    murk_test::send_all(fd, body.substr(1000));
  });
  write_rules("blockfile", "/blocked\n");
  start("blockfile blockfile\n");

  const int slow = murk_test::connect_tcp(relay_.port());
  ASSERT_GE(slow, 0);
  murk_test::send_all(slow, "GET " + origin_url(origin, "/slow") + " HTTP/1.0\r\n\r\n");
  const std::string head = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(head, murk_test::recv_exactly(slow, head.size(), 5s));

  write_rules("blockfile", "/slow\n");
  EXPECT_EQ(0u, get(origin_url(origin, "/slow")).find("HTTP/1.0 202"));
  EXPECT_EQ(relayed_ok, get(origin_url(origin, "/blocked")));
  for (int i = 0; i < 5; ++i) {
    write_rules("blockfile", "/other" + std::to_string(i) + "\n");
    EXPECT_EQ(relayed_ok, get(origin_url(origin, "/x")));
  }
  finish = true;
  EXPECT_TRUE(murk_test::recv_until_close(slow, 10s) == body) << "the body differs";
  close(slow);
  // The old versions went with their last requests; the relay serves on.
  EXPECT_EQ(relayed_ok, get(origin_url(origin, "/x")));
  EXPECT_EQ(0u, get(origin_url(origin, "/other4")).find("HTTP/1.0 202"));
}

TEST_F(Filters, StatusPageShowsInvocationOptionsGatewaysAndListings) {
  write_rules("blockfile", "# ads\n/ads<\n");
  write_rules("cookiefile", "~shop.test\n");
  write_rules("trustfile", "+portal.test\n");
  start(
      "blockfile blockfile\n"
      "cookiefile cookiefile\n"
      "trustfile trustfile\n"
      "trust_info_url HTTP://help.test/why\n"
      "user-agent <Agent & 2>\n");
  const std::string page = get("http://any.test/some/where/show-proxy-args");
  const std::string head =
      "HTTP/1.0 200 OK\n"
      "Server: IQ/2.0.2\n"
      "Content-type: text/html\n"
      "\n"
      "<html><head><title>Internet Quellspire Proxy Status</title></head>\n"
      "<body bgcolor=\"#f8f8f0\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
      "<center>\n<h1>" +
      std::string(logotype) + "\n<a href=\"";
  EXPECT_EQ(0u, page.find(head)) << page;
  EXPECT_NE(std::string::npos, page.find("\">Proxy Status</a>\n</h1></center>\n"));
  EXPECT_NE(std::string::npos, page.find("Version: IQ/2.0.2\n<p>\n"));
  // The password never shows; the word after -w is a fixed mask.
  EXPECT_EQ(std::string::npos, page.find(relay_test::block_password)) << page;
  EXPECT_NE(std::string::npos, page.find(" -w ******** <br>\n")) << page;
  EXPECT_NE(std::string::npos,
            page.find("<h2>The program was invoked as follows</h2>\n"));

  const std::string options_heading =
      "<br>\nand the following options were set in the configuration file<br><br>\n";
  const size_t options = page.find(options_heading);
  ASSERT_NE(std::string::npos, options);
  EXPECT_EQ(std::string::npos, page.find(options_heading, options + 1));
  EXPECT_NE(std::string::npos, page.find("\">blockfile</a> blockfile<br>\n"));
  EXPECT_NE(std::string::npos,
            page.find("\">trust_info_url</a> <a href=\"HTTP://help.test/why\">"
                      "HTTP://help.test/why</a><br>\n"));
  EXPECT_NE(std::string::npos, page.find("\">user-agent</a> &lt;Agent &amp; 2&gt;<br>\n"));
  EXPECT_NE(std::string::npos,
            page.find("<h2>It supports the following gateway protocols:</h2>\n"
                      "direct . socks socks4 socks4a <br>\n"));

  const size_t block = page.find(
      "<h2>The file `blockfile' contains the following patterns</h2>\n"
      "<pre># ads\n<br>/ads&lt;\n<br></pre>");
  const size_t cookie = page.find(
      "<h2>The file `cookiefile' contains the following patterns</h2>\n"
      "<pre>~shop.test\n<br></pre>");
  const size_t trust = page.find(
      "<h2>The file `trustfile' contains the following patterns</h2>\n"
      "<pre>+portal.test\n<br></pre>");
  ASSERT_NE(std::string::npos, block) << page;
  ASSERT_NE(std::string::npos, cookie);
  ASSERT_NE(std::string::npos, trust);
  EXPECT_LT(block, cookie);
  EXPECT_LT(cookie, trust);
  EXPECT_LT(trust, page.find("<h2>Source versions:</h2>\n<pre>"));
  EXPECT_EQ(page.size() - 15, page.find("</body></html>\n"));

  // Fourteen characters decide; an empty last segment or other case does not.
  EXPECT_EQ(0u, get("http://any.test/show-proxy-arg").find("HTTP/1.0 200 OK\nServer: IQ"));
  for (const char* path : {"/show-proxy", "/Show-Proxy-Args", "/show-proxy-args/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(std::string::npos,
              get(std::string("http://any.invalid") + path).find("Proxy Status"));
  }
}

TEST_F(Filters, StatusPageWithoutRuleFilesOrDirectives) {
  start("");
  const std::string page = get("http://any.test/show-proxy-args");
  EXPECT_EQ(std::string::npos, page.find("and the following options were set"));
  EXPECT_EQ(std::string::npos, page.find("contains the following patterns"));
  EXPECT_NE(std::string::npos,
            page.find("direct . socks socks4 socks4a <br>\n<h2>Source versions:</h2>"));
}

TEST_F(Filters, PathThatDecodesToNulIsRefused) {
  Origin origin([](int fd, const std::string&) { murk_test::send_all(fd, ok_answer); });
  write_rules("blockfile", "/ads\n");
  for (const std::string rc : {"", "blockfile blockfile\n"}) {
    SCOPED_TRACE(rc);
    start(rc);
    for (const char* path : {"/%00/../ads/x", "/a%00", "/%0g", "/x%gg"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ("HTTP/1.0 400 Invalid header received from browser\n\n",
                get(origin_url(origin, path)));
    }
    // Escapes that decode to other bytes, and a "%" cut short, go through.
    EXPECT_EQ(relayed_ok, get(origin_url(origin, "/%41%0")));
    relay_ = relay_test::Relay();
  }
  EXPECT_EQ(2u, origin.requests().size());
}

}  // namespace
