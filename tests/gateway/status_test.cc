// The status host's parts that need no browser: which addresses name a
// gateway host, the scan of policy reports in both formats, the web-bug
// report's order and bound, the status page's lockout line and its escaping.
#include "gateway/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "gateway/blocking.h"
#include "gateway/route.h"
#include "gateway/send.h"
#include "gateway/settings.h"
#include "gateway/webbugs.h"
#include "tests/gateway/fake_node.h"
#include "tests/support/settings_change.h"

namespace {

// Gives the gateway the status host name murk-status for one test. The settings are shared by the
// process, so the tests fetch them afresh with current_gateway_settings() after a change.
class StatusHost : public ::testing::Test {
 protected:
  void SetUp() override {
    murk_test::change_gateway_settings([](gateway_settings& s) { s.status_host = "murk-status"; });
  }
  // Runs even when an ASSERT ends a test early, so the name doesn't leak into later tests. It
  // resets this one setting; a test that changes others must undo them itself.
  void TearDown() override {
    murk_test::change_gateway_settings([](gateway_settings& s) { s.status_host.reset(); });
  }
};

TEST_F(StatusHost, AddressesNameAGatewayHostAsTheRouterWouldTakeIt) {
  struct Case {
    const char* url;
    bool gateway;
  };
  const Case cases[] = {
      {"http://murk/KSK@site//index.html", true},
      {"http://murk", true},
      {"http://murk.murkdns/x", true},
      {"http://www.site.murk/", true},
      {"http://localhost:3128/", true},
      {"http://127.0.0.1/", true},
      {"http://user@gloamer/", true},
      {"http://example.test:8888/", true},
      {"http://murk-status/", true},
      {"https://murk/", true},
      {"http://example.test/murk", false},
      {"http://murkx/", false},
      {"http://MURK/", false},
      {"http://example.test:88888/", false},
      {"null", false},
      {"murk", false},
      {"http:///path", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.gateway, url_names_gateway(c.url, *current_gateway_settings()));
  }
  // The same address stops counting once the setting is empty, which shows that the name comes
  // from the settings and isn't built in.
  murk_test::change_gateway_settings([](gateway_settings& s) { s.status_host.reset(); });
  EXPECT_FALSE(url_names_gateway("http://murk-status/", *current_gateway_settings()));
}

TEST(HostOfUrl, ReadsHostAndPortAndRefusesAPortPast65535) {
  struct Case {
    const char* url;
    const char* host;  // null: none
    int port;
  };
  // The user part is dropped, the brackets of an IPv6 host stay, and https without a port gives
  // 443. 65535 is the last port taken; a larger one must give no host rather than wrap, as 88889
  // would to 23353 in 16 bits.
  const Case cases[] = {
      {"http://user@murk:8888/KSK@x", "murk", 8888},
      {"https://site.test/a", "site.test", 443},
      {"http://[::1]:65535/", "[::1]", 65535},
      {"http://site.test:65536/", nullptr, 0},
      {"http://murk:88889/SSK@k/n", nullptr, 0},
      {"http://site.test:80a/", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<url_host> found = host_of_url(c.url);
    // Stops the test on a mismatch, so a null expected host never reaches the string comparison
    // below.
    ASSERT_EQ(c.host != nullptr, found.has_value());
    if (found) {
      EXPECT_EQ(c.host, found->host);
      EXPECT_EQ(c.port, found->port);
    }
  }
}

TEST_F(StatusHost, PolicyReportsOfBothFormatsGiveThePageAndTheRefusedHost) {
  const std::string csp_report =
      R"({"csp-report":{"document-uri":"http://murk/KSK@site//index.html","referrer":"",)"
      R"("violated-directive":"img-src","effective-directive":"img-src",)"
      R"("original-policy":"default-src 'self'","disposition":"enforce",)"
      R"("blocked-uri":"http://tracker.test/bug.gif?id=1","status-code":200}})";
  const std::string reports_json =
      R"([{"type":"csp-violation","age":10,"url":"http://murk/KSK@a","body":)"
      R"({"documentURL":"http://murk/KSK@a","blockedURL":"https:\/\/cdn.test:444\/x.js"}},)"
      R"({"type":"csp-violation","body":{"documentURL":"http://murk/","blockedURL":"inline"}},)"
      R"({"type":"csp-violation","body":{"documentURL":"http://murk/KSK@\u0062","blockedURL":"http://b.test"}}])";
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> loads;
  };
  const Case cases[] = {
      {csp_report, {{"KSK@site//index.html", "tracker.test"}}},
      {reports_json, {{"KSK@a", "cdn.test"}, {"KSK@b", "b.test"}}},
      {R"({"csp-report":{"document-uri":"http://murk/","blocked-uri":"http://x.test/"}})",
       {{"http://murk/", "x.test"}}},
      {R"({"csp-report":{"blocked-uri":"http://x.test/"}})", {}},
      // Firefox's report: its members in alphabetical order.
      {R"({"csp-report":{"blocked-uri":"http://web-bug.test/x.png","column-number":7,)"
       R"("disposition":"enforce","document-uri":"http://murk/KSK@ff//","line-number":3,)"
       R"("original-policy":"default-src 'self'","referrer":"",)"
       R"("violated-directive":"img-src"}})",
       {{"KSK@ff//", "web-bug.test"}}},
      // A single report, not in a list; and members that are not strings.
      {R"({"type":"csp-violation","body":{"blockedURL":"http://one.test","documentURL":"http://murk/KSK@1"}})",
       {{"KSK@1", "one.test"}}},
      {R"({"csp-report":{"document-uri":7,"blocked-uri":"http://x.test/"}})", {}},
      {R"([1,"two",{"body":[]}])", {}},
      // Escapes in either case of hex digit; a broken escape makes the body
      // no JSON.
      {R"({"csp-report":{"document-uri":"http://murk/KSK@\u004B\u006b","blocked-uri":"http://x.test/"}})",
       {{"KSK@Kk", "x.test"}}},
      {R"({"csp-report":{"document-uri":"http://murk/KSK@\u00g1","blocked-uri":"http://x.test/"}})", {}},
      {R"({"csp-report":{"document-uri":"http://murk/KSK@cut)", {}},
      {"not json at all", {}},
      {std::string(100000, '[') + std::string(100000, ']'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::pair<std::string, std::string>> got;
    for (const refused_load& load : parse_policy_report(c.body, *current_gateway_settings())) {
      got.emplace_back(load.page, load.host);
    }
    // Compares order and number too, so a load reported twice or out of turn fails.
    EXPECT_EQ(c.loads, got);
  }
}

TEST(WebBugReport, NewestFirstWithCountsAndBoundedPagesAndHosts) {
  web_bug_report report;
  report.note("KSK@a", "one.test", 100);
  report.note("KSK@b", "two.test", 101);
  report.note("KSK@a", "one.test", 102);
  report.note("KSK@a", "three.test", 103);
  // Ignored for its empty page, although it is the newest note: two rows are expected below.
  report.note("", "ignored.test", 104);
  // KSK@a leads because its last note is at 103, against 101 for KSK@b. Within it three.test (103)
  // precedes one.test, whose two notes became one entry with count 2 and the later time, 102.
  std::vector<web_bug_page> rows = report.rows();
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("KSK@a", rows[0].page);
  ASSERT_EQ(2u, rows[0].hosts.size());
  EXPECT_EQ("three.test", rows[0].hosts[0].host);
  EXPECT_EQ("one.test", rows[0].hosts[1].host);
  EXPECT_EQ(2, rows[0].hosts[1].count);
  EXPECT_EQ(102, rows[0].hosts[1].last_s);
  EXPECT_EQ("KSK@b", rows[1].page);

  // One page too many: the page refused longest ago drops out; one host
  // too many on a page: its oldest host does.
  for (size_t i = 0; i < web_bug_page_limit; ++i) {
    // With KSK@a and KSK@b already held, this many new pages push out both, KSK@b first, and leave
    // exactly the limit.
    report.note("KSK@page-" + std::to_string(i), "host.test", 200 + static_cast<int64_t>(i));
  }
  // Runs once more than the limit, and page-0 already holds host.test, so two hosts must go:
  // host.test, then host-0. These later notes also move page-0 to the front, leaving page-1 as the
  // oldest.
  for (size_t i = 0; i <= web_bug_host_limit; ++i) {
    report.note("KSK@page-0", "host-" + std::to_string(i) + ".test", 400 + static_cast<int64_t>(i));
  }
  rows = report.rows();
  ASSERT_EQ(web_bug_page_limit, rows.size());
  EXPECT_EQ("KSK@page-0", rows.front().page);
  EXPECT_EQ("KSK@page-1", rows.back().page);
  ASSERT_EQ(web_bug_host_limit, rows.front().hosts.size());
  // The literal 20 is the last index of the loop above, so it must change along with
  // web_bug_host_limit.
  EXPECT_EQ("host-20.test", rows.front().hosts.front().host);
  EXPECT_EQ("host-1.test", rows.front().hosts.back().host);
}

TEST_F(StatusHost, ThePageShowsOutsideTextAsText) {
  // The note goes to a report kept outside the test, which status_page reads by itself.
  note_web_bug("KSK@<script>alert(1)</script>", "evil\"host.test");
  const std::string page = status_page(*current_gateway_settings());
  // Holds only while the page has no plain script tag of its own.
  EXPECT_EQ(std::string::npos, page.find("<script>"));
  EXPECT_NE(std::string::npos, page.find("KSK@&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_NE(std::string::npos, page.find("evil&quot;host.test"));
}

// The test's clock in milliseconds, at namespace scope so that the lambda reading it needs no
// capture.
std::atomic<int64_t> lockout_now_ms{5000000};

// While guesses keep the switches locked the page says so, with the lockout's
// end; once it has passed, it says that none runs.
TEST_F(StatusHost, ThePageSaysWhetherTheSwitchesAreLocked) {
  // Set before the first guess, so that the lockout's end is reckoned on this clock.
  set_blocking_clock([] { return lockout_now_ms.load(); });
  set_block_password("correct horse battery");
  const std::string none = "<p>No lockout of the switches runs.</p>";
  EXPECT_NE(std::string::npos, status_page(*current_gateway_settings()).find(none));
  testing::internal::CaptureStderr();
  // Three wrong guesses at one unmoving moment are enough to lock the switches.
  for (int i = 0; i < 3; ++i) {
    gateway_test::answer_of([](int fd) {
      browser_link browser{fd};
      change_blocking(0, &browser, "wrong guess", *current_gateway_settings());
      return 0;
    });
  }
  testing::internal::GetCapturedStderr();
  const std::string locked = status_page(*current_gateway_settings());
  EXPECT_EQ(std::string::npos, locked.find(none));
  const std::string until = "The switches are <b>locked</b> after wrong passwords, until ";
  const size_t line = locked.find(until);
  // EXPECT and not ASSERT, since an early return would skip the resets at the end of the test.
  EXPECT_NE(std::string::npos, line) << locked;
  // Only the length of the time is used: " UTC." must start exactly 19 characters after the text
  // before it.
  const size_t time_length = std::string("2026-12-22 09:00:00").size();
  if (line != std::string::npos) {
    EXPECT_EQ(line + until.size() + time_length, locked.find(" UTC.</p>", line)) << locked;
  }
  // One minute on, the lockout must be over without a right password having been given.
  lockout_now_ms += 60000;
  EXPECT_NE(std::string::npos, status_page(*current_gateway_settings()).find(none));
  // Password and clock outlive the test, so both are put back for the tests that follow.
  set_block_password(std::nullopt);
  set_blocking_clock(nullptr);
}

TEST_F(StatusHost, AnswersCarryThePolicyLinesButNoCorsLines) {
  murk_test::change_gateway_settings([](gateway_settings& s) {
    s.gateway_header_lines = {"Content-Security-Policy: default-src 'self'",
                              "Access-Control-Allow-Origin: *", "X-Extra: 1"};
  });
  // The added lines go before the blank line, in the order of the settings, and the
  // frame-ancestors line comes last. It is a second policy header beside the first, and browsers
  // enforce both.
  EXPECT_EQ(
      "HTTP/1.0 204 No Content\nConnection: close\n"
      "Content-Security-Policy: default-src 'self'\nX-Extra: 1\n"
      "Content-Security-Policy: frame-ancestors 'none'\n\nbody",
      with_status_headers("HTTP/1.0 204 No Content\nConnection: close\n\nbody",
                          *current_gateway_settings()));
  // TearDown doesn't clear these lines.
  murk_test::change_gateway_settings([](gateway_settings& s) { s.gateway_header_lines.clear(); });
}

TEST(StatusPage, TheRelaysStatusPageIsNamedByItsLastSegment) {
  struct Case {
    const char* path;
    bool named;
  };
  // The query is cut off before the last segment is sought, so the slash in ?x/y doesn't count. A
  // trailing slash leaves an empty segment, which is refused. The shorter show-proxy-arg passes as
  // well, but a prefix such as x doesn't.
  const Case cases[] = {
      {"show-proxy-args", true}, {"a/b/show-proxy-args", true}, {"show-proxy-args?x/y", true},
      {"/show-proxy-args", true}, {"show-proxy-arg", true}, {"show-proxy", false},
      {"show-proxy-args/", false}, {"", false}, {"xshow-proxy-args", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.named, names_proxy_args(c.path));
  }
}

}  // namespace
