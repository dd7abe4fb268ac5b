// The router's decisions for site origins: with the directive, the path form
// of a gateway host is sent to the site's host, a site's host serves the
// documents below its root and sends other keys' links to their hosts, the
// switches stay on the gateway's hosts, and digest hosts come back from the
// table; without it, site hosts are the ordinary web and keys stay in the
// path form.
#include <gtest/gtest.h>

#include <string>

#include "gateway/blocking.h"
#include "gateway/metadata_cache.h"
#include "gateway/route.h"
#include "gateway/serve.h"
#include "gateway/settings.h"
#include "gateway/site_origin.h"
#include "gateway/site_origin_table.h"
#include "gateway/status.h"
#include "nodelib/mwp.h"
#include "tests/gateway/fake_node.h"
#include "tests/support/gateway_pages.h"
#include "tests/support/process.h"

namespace {

using gateway_test::answer_of;
using gateway_test::FakeNode;
using murk_test::blocked_alert_no_password;

constexpr char page_text[] = "<html>the gateway page</html>\n";
constexpr char page_head[] = "HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html\n\n";

std::string upper_case(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string location_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.0 301 Moved Permanently\n", 0) != 0) return "(no 301) " + answer;
  const size_t at = answer.find("\nLocation: ");
  if (at == std::string::npos) return "(no Location) " + answer;
  const size_t start = at + 11;
  return answer.substr(start, answer.find('\n', start) - start);
}

std::string origin(const std::string& root) { return "http://" + site_host_of(root) + "/"; }

class SiteRouting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = std::make_unique<FakeNode>();
    ASSERT_EQ(0, mwp::mwpStartup("127.0.0.1", node_->port(), -1, 0, 0));
    node_->put("KSK@site", "", "site root");
    node_->put("KSK@other", "", "other root");
  }
  static void TearDownTestSuite() { node_.reset(); }

  void SetUp() override {
    murk_test::write_file(dir_.file("gateway.html"), page_text);
    install(1);
    set_web_blocking(1);
  }
  void TearDown() override {
    set_web_blocking(1);
    install(0);
  }

  void install(int site_origins, int metadata_cache_mb = 0) {
    gateway_settings settings;
    settings.metadata_cache_mb = metadata_cache_mb;
    set_gateway_page(&settings, dir_.file("gateway.html").c_str());
    settings.site_origins = site_origins;
    settings.site_origin_table_path = dir_.file("table");
    install_gateway_settings(std::make_shared<const gateway_settings>(std::move(settings)));
  }

  // Routes one request (host null: none; referer, a "Referer: ..." line, or
  // null); console gets the key lines.
  static std::string route(const char* host, int port, std::string_view path,
                           std::string* console = nullptr, const char* referer = nullptr) {
    route_request request;
    if (host != nullptr) request.host = host;
    request.port = port;
    request.path = path;
    browser_request browser;
    browser.referer_line = referer;
    request.browser = &browser;
    testing::internal::CaptureStdout();
    std::string answer = answer_of(
        [&](int fd) { return static_cast<int>(gateway_route(request, fd)); }, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    if (console != nullptr) *console = out;
    return answer;
  }

  static std::unique_ptr<FakeNode> node_;
  murk_test::TempDir dir_;
};

std::unique_ptr<FakeNode> SiteRouting::node_;

TEST_F(SiteRouting, ThePathFormOfAGatewayHostGoesToTheSitesHost) {
  struct Case {
    const char* host;
    int port;
    const char* path;
    std::string location;
  };
  const Case cases[] = {
      {"murk", 80, "KSK@site//page.html?x=1&y=2", origin("KSK@site") + "page.html?x=1&y=2"},
      {"127.0.0.1", 8888, "KSK@site//", origin("KSK@site")},
      {"otherhost", 8888, "murkway:KSK@site", origin("KSK@site")},
      {"murk", 80, "CHK@abc,def", origin("CHK@abc,def")},
      {"murk", 80, "?key=KSK@site&submit=Go", origin("KSK@site")},
      {"127.0.0.1", 8888, "gloamer/mysite//", origin("KSK@gloamer/mysite")},
      {"murk", 80, "MSK@SSK@k/site/index.html", origin("SSK@k/site") + "index.html"},
      // Decoded, then escaped again for the Location line.
      {"murk", 80, "KSK@site//a%20b%22c", origin("KSK@site") + "a%20b%22c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.location, location_of(route(c.host, c.port, c.path)));
  }
}

TEST_F(SiteRouting, TheGatewaysOwnPagesAndARequestWithoutHostStay) {
  EXPECT_EQ(std::string(page_head) + page_text, route("murk", 80, ""));
  EXPECT_EQ(murk_test::not_found_page, route("murk", 80, "robots.txt"));
  // The switches: the wrong-password page, not a redirect.
  EXPECT_NE(std::string::npos, route("murk", 80, "noblock?guess").find("incorrect password"));
  // A browser talking to murkgate as a web server could not reach the host.
  std::string console;
  EXPECT_NE(std::string::npos, route(nullptr, 0, "KSK@site//", &console).find("site root"));
  EXPECT_NE(std::string::npos, console.find("200: KSK@site//\n")) << console;
}

TEST_F(SiteRouting, ASitesHostServesItsDocumentsAndSendsOtherKeysToTheirHosts) {
  const std::string host = site_host_of("KSK@site");
  std::string console;
  EXPECT_NE(std::string::npos, route(host.c_str(), 80, "", &console).find("site root"));
  EXPECT_NE(std::string::npos, console.find("200: KSK@site\n")) << console;
  // Upper case, blocking off: the same site, never relayed.
  set_web_blocking(0);
  EXPECT_NE(std::string::npos, route(upper_case(host).c_str(), 80, "").find("site root"));
  set_web_blocking(1);

  route(host.c_str(), 80, "page.html", &console);
  EXPECT_NE(std::string::npos, console.find("404: KSK@site//page.html\n")) << console;
  // A switch on a site's host is a document of the site.
  const std::string switch_answer = route(host.c_str(), 80, "noblock?guess", &console);
  EXPECT_EQ(std::string::npos, switch_answer.find("incorrect password")) << switch_answer;
  EXPECT_NE(std::string::npos, console.find("404: KSK@site//noblock?")) << console;

  EXPECT_EQ(origin("KSK@other") + "x?q", location_of(route(host.c_str(), 80, "KSK@other//x?q")));
  EXPECT_EQ(origin("CHK@c"), location_of(route(host.c_str(), 80, "CHK@c")));
  EXPECT_EQ(origin("KSK@site") + "y", location_of(route(host.c_str(), 80, "murkway:KSK@site//y")));
  // A root too long for a host goes by the gateway's host, which a site's
  // images and scripts may not load from: only a followed link reaches the
  // table. From a digest host too.
  const std::string long_root = "SSK@" + std::string(100, 'k') + "/" + std::string(60, 's');
  const std::string long_chk = "CHK@" + std::string(250, 'c');
  ASSERT_TRUE(is_digest_form(site_host_of(long_root)));
  ASSERT_TRUE(is_digest_form(site_host_of(long_chk)));
  site_origins().use_file(dir_.file("table"));
  site_origins().remember(site_digest(long_chk + "x"), long_chk + "x");
  const std::string digest_host = site_digest(long_chk + "x") + ".invalid";
  for (const std::string& from : {host, digest_host}) {
    EXPECT_EQ("http://murk/" + long_root + "//x?q",
              location_of(route(from.c_str(), 80, long_root + "//x?q")));
    EXPECT_EQ("http://murk/" + long_chk, location_of(route(from.c_str(), 80, long_chk)));
  }
  EXPECT_EQ(1u, site_origins().size());
}

TEST_F(SiteRouting, ALongRootsDigestHostComesBackFromTheTable) {
  // A key body and a document name within what the node takes.
  const std::string root = "SSK@" + std::string(100, 'k') + "/" + std::string(60, 's');
  node_->put(root, "", "long root");
  const std::string digest_host = site_digest(root) + ".invalid";
  // Unknown until the path form has been asked.
  const std::string unknown = route(digest_host.c_str(), 80, "");
  EXPECT_EQ(0u, unknown.find("HTTP/1.0 404 Page Not Found\n")) << unknown;
  EXPECT_NE(std::string::npos, unknown.find("Unknown Site Address")) << unknown;
  EXPECT_NE(std::string::npos, unknown.find("http://murk/SSK@")) << unknown;

  EXPECT_EQ("http://" + digest_host + "/a", location_of(route("murk", 80, root + "//a")));
  std::string console;
  EXPECT_NE(std::string::npos, route(digest_host.c_str(), 80, "", &console).find("long root"));
  EXPECT_NE(std::string::npos, console.find("200: " + root + "\n")) << console;
  EXPECT_NE(std::string::npos, murk_test::read_file(dir_.file("table")).find(root));
  EXPECT_EQ(1u, site_origins().size());
  EXPECT_NE(std::string::npos, status_page(*current_gateway_settings())
                                   .find("<p>Site-origin table: 1 of at most 1000 sites"));

  // A digest host for a root with a full host goes to that host.
  site_origins().remember(site_digest("KSK@site"), "KSK@site");
  EXPECT_EQ(origin("KSK@site") + "p",
            location_of(route((site_digest("KSK@site") + ".invalid").c_str(), 80, "p")));
}

TEST_F(SiteRouting, SiteHostsAreGatewayHostsAndLabelTheirPagesByKey) {
  const std::string host = site_host_of("KSK@site");
  EXPECT_TRUE(is_gateway_host(host, 80, *current_gateway_settings()));
  EXPECT_TRUE(url_names_gateway("http://" + host + "/page.html", *current_gateway_settings()));
  EXPECT_EQ("KSK@site//page.html",
            page_label_of_url("http://" + host + "/page.html#top", *current_gateway_settings()));
  EXPECT_EQ("KSK@site", page_label_of_url("http://" + host + "/", *current_gateway_settings()));
  EXPECT_EQ("http://web.test/x",
            page_label_of_url("http://web.test/x", *current_gateway_settings()));
  // A host longer than other hosts may be, when it is a site's.
  const std::string long_root = "KSK@" + std::string(100, 'r');
  ASSERT_GT(site_host_of(long_root).size(), 127u);
  std::string console;
  route(site_host_of(long_root).c_str(), 80, "", &console);
  EXPECT_NE(std::string::npos, console.find(": " + long_root + "\n")) << console;
  // Another ".invalid" host is the ordinary web.
  EXPECT_EQ(blocked_alert_no_password, route("x.invalid", 80, ""));
}

TEST_F(SiteRouting, WithoutTheDirectiveSiteHostsAreTheWebAndKeysStayInThePathForm) {
  install(0);
  const std::string host = site_host_of("KSK@site");
  EXPECT_FALSE(is_gateway_host(host, 80, *current_gateway_settings()));
  EXPECT_EQ(blocked_alert_no_password, route(host.c_str(), 80, ""));
  std::string console;
  EXPECT_NE(std::string::npos, route("murk", 80, "KSK@site//", &console).find("site root"));
  EXPECT_NE(std::string::npos, console.find("200: KSK@site//\n")) << console;
  EXPECT_EQ(page_label_of_url("http://" + host + "/", *current_gateway_settings()),
            "http://" + host + "/");
}

// A site cannot time its loads to learn whether the reader opened another
// site: the partition is the site of the page that asked (its Referer), not
// the host that serves the load, so site B's page that asks for A's key, or
// walks into A's manifest, never finds what A's own pages kept, while A's
// further documents cost one node request each. A request without Referer
// neither reads nor stores. Both with site hosts and in the path form.
TEST_F(SiteRouting, TheMetadataCacheIsPartitionedByTheRequestingPage) {
  const std::string head = "Version\nRevision=1\nEndPart\n";
  node_->put("KSK@cache-a",
             head + "Document\nName=x.png\nRedirect.Target=CHK@ax\nEndPart\n"
                    "Document\nName=y.png\nRedirect.Target=CHK@ay\nEnd\n",
             "");
  // Its unnamed redirect takes any name on to the other site's manifest.
  node_->put("KSK@cache-b", head + "Document\nRedirect.Target=KSK@cache-a\nEnd\n", "");
  node_->put("CHK@ax", "", "ax data");
  node_->put("CHK@ay", "", "ay data");
  using Asked = std::vector<std::string>;
  struct Case {
    int site_origins;
    std::string a, b;            // host and path of each site's document, by name
    std::string a_page, b_page;  // the Referer line of a page of each site
  };
  const std::string a_host = site_host_of("KSK@cache-a");
  const std::string b_host = site_host_of("KSK@cache-b");
  const Case cases[] = {
      {1, a_host + " ", b_host + " ", "Referer: http://" + a_host + "/index.html",
       "Referer: http://" + b_host + "/"},
      {0, "murk KSK@cache-a//", "murk KSK@cache-b//",
       "Referer: http://murk/KSK%40cache-a//index.html?q#top", "Referer: http://murk/KSK@cache-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site_origins);
    install(c.site_origins, 1);
    gateway_metadata_cache().clear();
    const auto load = [&](const std::string& site, const std::string& name,
                          const std::string& referer) {
      const size_t space = site.find(' ');
      return route(site.substr(0, space).c_str(), 80, site.substr(space + 1) + name, nullptr,
                   referer.empty() ? nullptr : referer.c_str());
    };
    node_->clear_asked();
    // Without Referer: the node is asked each time, and nothing is kept.
    for (int i = 0; i < 2; ++i) {
      EXPECT_NE(std::string::npos, load(c.a, "x.png", "").find("ax data"));
      EXPECT_EQ((Asked{"KSK@cache-a", "CHK@ax"}), node_->take_asked());
    }
    EXPECT_NE(std::string::npos, load(c.a, "x.png", c.a_page).find("ax data"));
    EXPECT_EQ((Asked{"KSK@cache-a", "CHK@ax"}), node_->take_asked());
    // B's page asks for A's key on A's host (or path), then through its own
    // manifest: neither finds A's manifest.
    EXPECT_NE(std::string::npos, load(c.a, "y.png", c.b_page).find("ay data"));
    EXPECT_EQ((Asked{"KSK@cache-a", "CHK@ay"}), node_->take_asked());
    gateway_metadata_cache().clear();
    EXPECT_NE(std::string::npos, load(c.a, "x.png", c.a_page).find("ax data"));
    node_->clear_asked();
    EXPECT_NE(std::string::npos, load(c.b, "x.png", c.b_page).find("ax data"));
    EXPECT_EQ((Asked{"KSK@cache-b", "KSK@cache-a", "CHK@ax"}), node_->take_asked());
    // A's own page asking its second document hits.
    EXPECT_NE(std::string::npos, load(c.a, "y.png", c.a_page).find("ay data"));
    EXPECT_EQ((Asked{"CHK@ay"}), node_->take_asked());
    // Neither a site's page nor the gateway's: no cache.
    EXPECT_NE(std::string::npos, load(c.a, "y.png", "Referer: http://web.example/").find("ay data"));
    EXPECT_EQ((Asked{"KSK@cache-a", "CHK@ay"}), node_->take_asked());
  }
  gateway_metadata_cache().clear();
}

}  // namespace
