// Site origins end to end with the shipped configuration: a site root too
// long for a host name gets a digest host, which still serves the site after
// murkgate was started again on the same table file; a digest murkgate does
// not know gets the page that says how to open the site by its key.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/gateway_pages.h"
#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/site_redirect.h"

namespace {

using namespace murk_test;
using namespace std::chrono_literals;

std::string shipped_with_table(const std::string& table) {
  std::string rc = read_file(build_dir() + "/.murkgaterc");
  const std::string line = "site-origin-table $XDG_DATA_HOME/murkgate/site-origins";
  const size_t at = rc.find(line);
  if (at != std::string::npos) rc.replace(at, line.size(), "site-origin-table " + table);
  return rc;
}

std::string get(const RunningGateway& gate, const std::string& target,
                const std::string& headers = "") {
  return http_exchange(gate.port, "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n");
}

TEST(SiteOriginsEndToEnd, ADigestHostServesItsSiteAfterARestart) {
  TempDir node_dir;
  const RunningNode node = start_murknode(node_dir);
  ASSERT_TRUE(node.process);
  // An SSK whose name makes the root too long for a host; the node names
  // the key pair.
  const std::string reply =
      mwp_put(node.port, "SSK@/" + std::string(120, 'n'),
              "Version\nRevision=1\nEndPart\nDocument\nInfo.Format=text/html\nEnd\n",
              "<p>the long site</p>");
  ASSERT_EQ(0u, reply.find("Success")) << reply;
  const size_t uri = reply.find("URI=");
  ASSERT_NE(std::string::npos, uri) << reply;
  const std::string key = reply.substr(uri + 4, reply.find('\n', uri) - uri - 4);

  TempDir table_dir;
  const std::string table = table_dir.file("data/site-origins");
  std::string location;
  {
    TempDir gate_dir;
    const RunningGateway gate = start_murkgate(gate_dir, node.port, shipped_with_table(table));
    ASSERT_TRUE(gate.process);
    location = moved_to(get(gate, "http://murk/" + key + "//"));
    ASSERT_EQ(7u + 26 + 9, location.size()) << location;  // http://DIGEST.invalid/
    EXPECT_NE(std::string::npos, get(gate, location).find("<p>the long site</p>"));
  }
  TempDir gate_dir;
  const RunningGateway again = start_murkgate(gate_dir, node.port, shipped_with_table(table));
  ASSERT_TRUE(again.process);
  const std::string served = get(again, location);
  EXPECT_EQ(0u, served.find("HTTP/1.0 200 OK\n")) << served;
  EXPECT_NE(std::string::npos, served.find("<p>the long site</p>")) << served;
  EXPECT_NE(std::string::npos, get(again, "http://murk-status/").find("Site-origin table: 1 of"));

  const std::string unknown = get(again, "http://" + std::string(26, 'q') + ".invalid/page");
  EXPECT_EQ(0u, unknown.find("HTTP/1.0 404 Page Not Found\n")) << unknown;
  EXPECT_NE(std::string::npos, unknown.find("Open the site by its key")) << unknown;
}

// With blocking off: a web load asked by a page of a site's host is refused
// by the referrer guard and reported under the site's key; a site's host
// asked by an outside page is refused by the gateway's guard.
TEST(SiteOriginsEndToEnd, TheGuardsTakeSiteHostsForGatewayHosts) {
  TempDir node_dir;
  const RunningNode node = start_murknode(node_dir);
  ASSERT_TRUE(node.process);
  ASSERT_EQ(0u, mwp_put(node.port, "KSK@guarded",
                        "Version\nRevision=1\nEndPart\nDocument\nInfo.Format=text/html\nEnd\n",
                        "<p>guarded page</p>")
                    .find("Success"));
  TempDir table_dir;
  TempDir gate_dir;
  const std::string password = "site-origin-password";
  const RunningGateway gate = start_murkgate(
      gate_dir, node.port, shipped_with_table(table_dir.file("table")), {"-w", password});
  ASSERT_TRUE(gate.process);
  ASSERT_NE(std::string::npos,
            get(gate, "http://murk/noblock?" + password).find("Web blocking is <b>OFF</b>"));
  const std::string site = moved_to(get(gate, "http://murk/KSK@guarded//"));
  ASSERT_NE("", site);
  EXPECT_NE(std::string::npos, get(gate, site).find("<p>guarded page</p>"));

  const std::string refused =
      get(gate, "http://web.test/bug.gif", "Referer: " + site + "page.html\r\n");
  EXPECT_NE(std::string::npos, refused.find(alert_text)) << refused;
  const std::string status = get(gate, "http://murk-status/");
  EXPECT_NE(std::string::npos,
            status.find("<tr><td>KSK@guarded//page.html</td><td>web.test</td><td>1</td>"))
      << status;

  const std::string outside = get(gate, site, "Referer: http://elsewhere.test/\r\n");
  EXPECT_EQ(0u, outside.find("HTTP/1.0 403 ")) << outside;
  EXPECT_EQ(std::string::npos, outside.find("guarded page")) << outside;
}

}  // namespace
