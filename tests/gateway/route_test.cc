// Routing of browser requests: %-decoding, the gateway's pseudo hosts and
// port, retired ".murk" hosts, over-long hosts, and the ordinary web refused
// while web blocking is on or handed back to the relay.
#include "gateway/route.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/blocking.h"
#include "gateway/serve.h"
#include "gateway/settings.h"
#include "tests/gateway/fake_node.h"
#include "tests/support/gateway_pages.h"
#include "tests/support/process.h"

namespace {

// Installs the defaults with the gateway page at path.
void install_gateway_page(const std::string& path) {
  // The settings are shared as const once installed, so a test that wants others builds a new
  // object from the defaults and installs that. What is not set here goes back to its default.
  gateway_settings settings;
  set_gateway_page(&settings, path.c_str());
  install_gateway_settings(std::make_shared<const gateway_settings>(std::move(settings)));
}

using gateway_test::answer_of;
using murk_test::blocked_alert_no_password;

// The fixture writes this text to the page file, and the reply below is the same text behind the
// gateway's header lines, so the two must change together.
constexpr char gateway_page_text[] = "<html>the gateway page</html>\n";
constexpr char gateway_page_reply[] =
    "HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html\n\n"
    "<html>the gateway page</html>\n";

// The notice for "www.mysite.murk" and "mysite.murk".
constexpr char mysite_notice[] =
    "HTTP/1.0 200 OK\n"
    "Connection: close\n"
    "Content-Type: text/html\n"
    "\n"
    "<html><head><title>Gloamer User Update</title>\n"
    "</head>\n"
    "<body bgcolor=\"#ffe0ff\" text=#000000 link=\"#000040\"vlink=\"#000040\" alink=\"#000040\">\n"
    "<font face=\"Arial, Helvetica, sans-serif\"><h1>Gloamer User Update!</h1>\n"
    "<font size=3>\n"
    "You are trying to surf a Gloamer site\n"
    "via the pseudo-DNS address <b>\"www.mysite.murk\"</b><br>\n"
    "Please note that due to security issues, this 'pseudo-dns'\n"
    "feature no longer exists within Gloamer\n"
    "<br><br>\n"
    "The correct Murkway address for the site you're after is:\n"
    "<br><br>\n"
    "<b><font size=\"-1\">\n"
    "<a href=\"http://127.0.0.1:8888/gloamer/mysite//\">http://127.0.0.1:8888/gloamer/mysite//</a></b>\n"
    "</font><br><br>\n"
    "Please bookmark this address after you click on the above link\n"
    "<br><br>\n"
    "<p align=\"left\"><font size=\"-1\">Notes:</font></p>\n"
    "<ul>\n"
    "<li><div align=\"left\"><font size=\"-1\">\n"
    "This is <i>not</i> a bug</font></div></li><li><div align=\"left\"><font size=\"-1\">\n"
    "You will always see this notice if you're trying to surf a site as\n"
    " <b>www.somesite.murk</b></font></div></li>\n"
    "</ul>\n"
    "</body></html>\n";

// The settings and the web blocking switch are not held by the fixture but outlive it, so SetUp
// sets both before each test, and TearDown turns blocking on again after a test that turned it
// off.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    murk_test::write_file(dir_.file("gateway.html"), gateway_page_text);
    install_gateway_page(dir_.file("gateway.html"));
    set_web_blocking(1);
  }
  void TearDown() override { set_web_blocking(1); }

  // Routes one request (host null: none); result gets the route_result.
  static std::string route(const char* host, int port, std::string_view path,
                           int* result = nullptr) {
    route_request request;
    // A null host leaves the field at its default, which is how a request that names no host
    // reaches the router.
    if (host != nullptr) request.host = host;
    request.port = port;
    request.path = path;
    return answer_of(
        [&](int fd) { return static_cast<int>(gateway_route(request, fd)); }, result);
  }

  murk_test::TempDir dir_;
};

TEST_F(Routing, GatewayHostsAndPortGoToTheGateway) {
  struct Case {
    const char* host;
    int port;
  };
  // Name and port each suffice. "localhost" is taken at 3128 by its name, while "otherhost" and
  // "MURK" are taken only for port 8888: at port 80 the next test has both refused.
  const Case cases[] = {
      {nullptr, 0},         {"murk", 80},      {"murk.murkdns", 80},
      {"127.0.0.1", 80},    {"localhost", 3128}, {"murkway", 80},
      {"gloamer", 80},      {"otherhost", 8888}, {"MURK", 8888},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host != nullptr ? c.host : "(no host)");
    int result = 0;
    EXPECT_EQ(gateway_page_reply, route(c.host, c.port, "", &result));
    // In these tests 1 is the result whenever the gateway wrote the answer itself, be it a page, a
    // refusal or a notice.
    EXPECT_EQ(1, result);
  }
}

TEST_F(Routing, OtherHostsAreRefusedWhileBlockingIsOn) {
  // Host tests are exact and case-sensitive; a bare suffix is not cut.
  const char* hosts[] = {"otherhost", "MURK", "LocalHost", "Murkway", ".murkdns",
                         "murk.", "xmurk"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    int result = 0;
    EXPECT_EQ(blocked_alert_no_password, route(host, 80, "show-proxy-args", &result));
    EXPECT_EQ(1, result);
  }
}

TEST_F(Routing, OtherHostsGoBackToTheRelayDecodedOnceBlockingIsOff) {
  set_web_blocking(0);
  int result = -1;
  // Nothing may be written to the socket here, since the relay still has to answer on it.
  EXPECT_EQ("", route("otherhost", 80, "a%20b+c%2f", &result));
  EXPECT_EQ(static_cast<int>(route_result::not_taken), result);
  // A path that decodes to a NUL is left to the relay to refuse.
  EXPECT_EQ("", route("otherhost", 80, "a%00b", &result));
  // Both cases send nothing, so the result is all that tells the relay to refuse the request
  // instead of passing it on.
  EXPECT_EQ(static_cast<int>(route_result::bad_path), result);
  // Gateway hosts are still the gateway's.
  EXPECT_EQ(gateway_page_reply, route("murk", 80, "", &result));
  EXPECT_EQ(1, result);
}

TEST_F(Routing, PseudoDnsHostsGetTheNoticeWithTheirSiteName) {
  for (const char* host : {"www.mysite.murk", "mysite.murk", "mysite.murk.murkdns"}) {
    SCOPED_TRACE(host);
    testing::internal::CaptureStdout();
    int result = 0;
    const std::string answer = route(host, 80, "index.html", &result);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(mysite_notice, answer);
    EXPECT_EQ(1, result);
    EXPECT_NE(std::string::npos, console.find("200: murkway:KSK@gloamer/mysite\n"));
  }
  const std::string empty_site = route(".murk", 80, "");
  EXPECT_NE(std::string::npos,
            empty_site.find("<a href=\"http://127.0.0.1:8888/gloamer///\">"));
  EXPECT_NE(std::string::npos, empty_site.find("<b>\"www..murk\"</b>"));
}

TEST_F(Routing, OverLongHostIsRefusedWithTheBadRequestReply) {
  // The limit lies between these two: 127 characters are routed, 128 are refused.
  const std::string longest(127, 'h');
  const std::string too_long(128, 'h');
  testing::internal::CaptureStderr();
  int result = 0;
  const std::string refused = route(too_long.c_str(), 80, "x", &result);
  const std::string alerts = testing::internal::GetCapturedStderr();
  EXPECT_EQ("HTTP/1.0 400 Invalid header received from browser\n\n", refused);
  EXPECT_EQ(1, result);
  EXPECT_EQ("murkgate: panic: host too long\n", alerts);

  // 127 characters still fit: an ordinary host, refused by web blocking.
  EXPECT_EQ(blocked_alert_no_password, route(longest.c_str(), 80, "x", &result));
  // Even a ".murk" name that long is refused before any notice is built.
  const std::string long_murk = std::string(123, 's') + ".murk";
  // 123 characters and the 5 of ".murk" make 128, so the length must be tested before the suffix.
  // The alert is captured only to keep it out of the test output.
  testing::internal::CaptureStderr();
  EXPECT_EQ("HTTP/1.0 400 Invalid header received from browser\n\n",
            route(long_murk.c_str(), 80, ""));
  testing::internal::GetCapturedStderr();
}

}  // namespace
