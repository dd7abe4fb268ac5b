// The leak check in real browsers: headless Chromium given only the proxy
// leaks both ways (WebRTC STUN and a direct loopback connection), with the
// loopback flag alone by WebRTC; with the README's flags, or murkbrowse's
// profile without its confinement, Chromium and Firefox leak nothing, and
// inside murkbrowse neither does. Each verdict is read where murkgate keeps it, on the
// status host, with the browser the page's script named. As root Chromium
// runs with --no-sandbox (murkbrowse adds it itself).
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/browser/browsers.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace murk_test;

class LeakCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = start_murknode(node_dir_);
    ASSERT_TRUE(node_.process) << "murknode did not start";
    gate_ = start_murkgate(gate_dir_, node_.port,
                           "leak-check\nstatus-host murk-status\nlisten-socket here\n",
                           {"-n", "127.0.0.1"});
    ASSERT_TRUE(gate_.process);
  }
  void TearDown() override {
    if (HasFailure() && gate_.process) {
      std::fprintf(stderr, "%s\n", gate_.process->describe().c_str());
    }
  }

  // The rows of the status host's leak-check table, newest first.
  std::vector<std::string> rows() {
    const std::string page =
        http_exchange(gate_.port, "GET http://murk-status/ HTTP/1.0\r\n\r\n");
    std::vector<std::string> found;
    const size_t section = page.find("<h2>Leak checks</h2>");
    if (section == std::string::npos) return found;
    const size_t end = page.find("</table>", section);
    for (size_t at = page.find("<tr><td>", section); at != std::string::npos && at < end;
         at = page.find("<tr><td>", at + 1)) {
      found.push_back(page.substr(at, page.find("</tr>", at) - at));
    }
    return found;
  }

  // Runs argv until murkgate has the check's result, then stops it; returns
  // the result's row.
  std::string check_with(const std::vector<std::string>& argv) {
    const size_t before = rows().size();
    std::unique_ptr<Process> run = Process::start(argv, run_dir_.path());
    if (!run) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return "";
    }
    std::vector<std::string> now;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while ((now = rows()).size() == before && run->running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ::kill(-run->pid(), SIGTERM);
    if (run->wait(10s) < 0) {
      ::kill(-run->pid(), SIGKILL);
      run->wait(5s);
    }
    if (now.size() == before) {
      ADD_FAILURE() << "no result came\n" << run->describe();
      return "";
    }
    return now.front();
  }

  std::vector<std::string> plain_chromium(const TempDir& profile,
                                          const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {browser_test::find_chromium(), "--headless",
                                     "--no-first-run", "--user-data-dir=" + profile.path(),
                                     "--proxy-server=http://127.0.0.1:" +
                                         std::to_string(gate_.port)};
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://murk/leak-check");
    return argv;
  }

  std::vector<std::string> murkbrowse(const char* which, bool confined = true) {
    std::vector<std::string> argv = {build_dir() + "/murkbrowse", which, "--fresh", "--headless",
                                     "--socket", gate_dir_.file("murkgate.sock")};
    if (!confined) argv.push_back("--unconfined");
    argv.push_back("http://murk/leak-check");
    return argv;
  }

  TempDir node_dir_;
  RunningNode node_;
  TempDir gate_dir_;
  RunningGateway gate_;
  TempDir run_dir_;
};

TEST_F(LeakCheck, TellsAConfinedBrowserFromALeakingOne) {
  ASSERT_FALSE(browser_test::find_chromium().empty()) << "Chromium is not installed";
  ASSERT_FALSE(browser_test::find_firefox().empty()) << "Firefox ESR is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* browser;  // in the row
    const char* verdict;
  };
  TempDir plain_profile;
  TempDir flagged_profile;
  TempDir readme_profile;
  TempDir forced_profile;
  const Case cases[] = {
      {"plain Chromium", plain_chromium(plain_profile, {}), "HeadlessChrome",
       "WebRTC STUN packet; direct loopback connection; "},
      {"Chromium with the loopback flag",
       plain_chromium(flagged_profile, {"--proxy-bypass-list=<-loopback>"}), "HeadlessChrome",
       "WebRTC STUN packet; "},
      {"Chromium in murkbrowse", murkbrowse("--chromium"), "HeadlessChrome", "nothing"},
      {"Firefox in murkbrowse", murkbrowse("--firefox"), "Firefox/", "nothing"},
      // The settings alone, without the confinement.
      {"Firefox with murkbrowse's profile alone", murkbrowse("--firefox", false), "Firefox/",
       "nothing"},
      {"Chromium with murkbrowse's profile alone", murkbrowse("--chromium", false),
       "HeadlessChrome", "nothing"},
      // The README's two flags; the "force" spelling of the WebRTC one does
      // not stop the STUN request.
      {"Chromium with both flags",
       plain_chromium(readme_profile, {"--proxy-bypass-list=<-loopback>",
                                       "--webrtc-ip-handling-policy=disable_non_proxied_udp"}),
       "HeadlessChrome", "nothing"},
      {"Chromium with the forced WebRTC flag",
       plain_chromium(forced_profile,
                      {"--force-webrtc-ip-handling-policy=disable_non_proxied_udp"}),
       "HeadlessChrome", "WebRTC STUN packet; direct loopback connection; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = check_with(c.argv);
    EXPECT_NE(std::string::npos, row.find(c.browser)) << row;
    EXPECT_NE(std::string::npos, row.find(std::string("<td>") + c.verdict + "</td>")) << row;
  }
}

}  // namespace
