// Ordinary web pages against the gateway: with web blocking off, headless
// Chromium opens a page of a local web server on 127.0.0.2 through murkgate
// (the shipped configuration, which guards the gateway against Referer and
// Origin lines of other hosts). The page embeds a Murkway key and three
// guesses at the switch: the node is asked nothing and the switch stays
// unlocked.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/browser/browsers.h"
#include "tests/support/gateway_pages.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace murk_test;
using browser_test::find_chromium;

constexpr char password[] = "web-pages-test-password";

// The shipped configuration with an access list that also lets the browser
// reach the test's web server on 127.0.0.2 (the shipped list refuses every
// loopback address).
std::string configuration_with_access_to(const TempDir& dir, int web_port) {
  std::string acl = read_file(build_dir() + "/murkgate.acl");
  acl += "permit 127.0.0.0/8 127.0.0.2:" + std::to_string(web_port) + "\n";
  write_file(dir.file("web.acl"), acl);
  std::string rc = read_file(build_dir() + "/.murkgaterc");
  const std::string named = "aclfile murkgate.acl";
  const size_t at = rc.find(named);
  if (at != std::string::npos) rc.replace(at, named.size(), "aclfile web.acl");
  return rc;
}

// Serves page for every request, counting them.
std::unique_ptr<ScriptedPeer> serve_page(const std::string& page) {
  return std::make_unique<ScriptedPeer>(
      [page](int fd, int) {
        for (;;) {
          const std::string line = recv_line(fd);
          if (line.empty() || line == "\r\n" || line == "\n") break;
        }
        send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\n\r\n" + page);
      },
      "127.0.0.2");
}

TEST(WebPages, CanNeitherUseTheGatewayNorLockTheSwitch) {
  const std::string chromium = find_chromium();
  ASSERT_FALSE(chromium.empty()) << "Chromium is not installed (.ci/run installs chromium)";
  TempDir node_dir;
  RunningNode node = start_murknode(node_dir, {"-v", "2"});
  ASSERT_TRUE(node.process) << "murknode did not start";

  const std::string page =
      "<!DOCTYPE html><html><body><p id=\"text\">an ordinary web page</p>"
      "<img src=\"http://murk/KSK@tracking-token-7f3a9c\">"
      "<img src=\"http://murk/noblock?g1\"><img src=\"http://murk/noblock?g2\">"
      "<img src=\"http://murk/noblock?g3\"><img src=\"http://127.0.0.1:8888/KSK@second\">"
      "</body></html>";
  std::unique_ptr<ScriptedPeer> web = serve_page(page);
  TempDir gate_dir;
  RunningGateway gate = start_murkgate(
      gate_dir, node.port, configuration_with_access_to(gate_dir, web->port()),
      {"-n", "127.0.0.1", "-w", password});
  ASSERT_TRUE(gate.process);
  const std::string off = http_exchange(
      gate.port, std::string("GET http://murk/noblock?") + password + " HTTP/1.0\r\n\r\n");
  ASSERT_NE(std::string::npos, off.find("Web blocking is <b>OFF</b>")) << off;

  TempDir profile;
  std::vector<std::string> argv = {chromium};
  for (const std::string& flag : browser_test::quiet_chromium_flags(profile.path())) {
    argv.push_back(flag);
  }
  argv.insert(argv.end(), {"--proxy-server=http://127.0.0.1:" + std::to_string(gate.port),
                           "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=3000",
                           "--dump-dom",
                           "http://127.0.0.2:" + std::to_string(web->port()) + "/page.html"});
  const std::string dom = browser_test::run_to_end(argv, profile.path());
  EXPECT_NE(std::string::npos, dom.find("an ordinary web page")) << dom;
  EXPECT_GE(web->connections(), 1);

  // The right password still switches: no lockout ran.
  const std::string on = http_exchange(
      gate.port, std::string("GET http://murk/block?") + password + " HTTP/1.0\r\n\r\n");
  EXPECT_NE(std::string::npos, on.find("Web blocking is <b>ON</b>")) << on;
  const std::string again = http_exchange(
      gate.port, std::string("GET http://murk/noblock?") + password + " HTTP/1.0\r\n\r\n");
  EXPECT_NE(std::string::npos, again.find("Web blocking is <b>OFF</b>")) << again;
  const std::string errors = gate.process->errors();
  EXPECT_EQ(std::string::npos, errors.find("locked")) << errors;

  // The node was never asked, though a typed key reaches it (asked without
  // host, it is served where it is, not sent to the site's host).
  EXPECT_NE(std::string::npos,
            http_exchange(gate.port, "GET /KSK@typed HTTP/1.0\r\n\r\n").find("404"));
  ASSERT_TRUE(node.process->wait_for_output("ClientGet KSK@typed", 5s))
      << node.process->describe();
  const std::string node_log = node.process->output();
  EXPECT_EQ(std::string::npos, node_log.find("tracking-token")) << node_log;
  EXPECT_EQ(std::string::npos, node_log.find("KSK@second")) << node_log;
  EXPECT_EQ(std::string::npos, node_log.find("oblock")) << node_log;
  if (HasFailure()) std::fprintf(stderr, "%s\n", gate.process->describe().c_str());
}

}  // namespace
