// A real browser through murkgate: headless Chromium loads the gateway page
// and the demo site (put into murknode by scripts/put-demo-site) with web
// blocking on, and the page's own script reports what loaded. curl then
// downloads the demo video, resumes it and compares the bytes.
//
// Chromium makes requests of its own to outside hosts through whatever proxy
// it is given, even with the flags below: web blocking stays on throughout,
// so murkgate answers those with its alert page and looks nothing up.
//
// The screenshot of the demo page goes to build/tests/browser-output/
// (demo-page.png), with the dumped DOMs beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/browser/browsers.h"
#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace murk_test;

constexpr char demo_site[] = "http://murk/KSK@murkgate-demo//";
constexpr char video_url[] = "http://murk/KSK@murkgate-demo//video.webm";

// One Chromium run must end within this: a cold start on a small machine
// takes a few seconds, a warm one about one.
constexpr auto browser_deadline = 20s;
// How long the page may take to report the video's metadata, over retries.
constexpr auto video_deadline = 15s;

std::string find_chromium() {
  for (const char* path : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

std::string output_dir() {
  const std::string dir = build_dir() + "/tests/browser-output";
  mkdir(dir.c_str(), 0755);
  return dir;
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = start_murknode(dir_);
    ASSERT_TRUE(node_.process) << "murknode did not start";

    auto put = Process::start({"/bin/bash", source_dir() + "/scripts/put-demo-site", "-p",
                               std::to_string(node_.port), "-b", build_dir(), "-w",
                               dir_.file("site")});
    ASSERT_TRUE(put);
    ASSERT_EQ(0, put->wait(30s)) << put->describe();

    gate_ = start_murkgate(gate_dir_, node_.port, read_file(build_dir() + "/.murkgaterc"),
                           {"-n", "127.0.0.1"});
    ASSERT_TRUE(gate_.process);
    ASSERT_TRUE(wait_for_port(gate_.port, 20s)) << gate_.process->describe();
  }

  void TearDown() override {
    if (HasFailure()) {
      if (gate_.process) std::fprintf(stderr, "%s\n", gate_.process->describe().c_str());
      if (node_.process) std::fprintf(stderr, "%s\n", node_.process->describe().c_str());
    }
  }

  // Runs Chromium headless through murkgate with a fresh profile, adding
  // extra before the url. Returns its standard output ("" and a failure
  // when it did not end in time or failed).
  std::string chromium(const std::vector<std::string>& extra, const std::string& url) {
    std::vector<std::string> argv = browser_test::quiet_chromium_flags(
        dir_.file("profile-" + std::to_string(++runs_)));
    argv.insert(argv.begin(), chromium_);
    argv.push_back("--proxy-server=http://127.0.0.1:" + std::to_string(gate_.port));
    // Without it Chromium reaches loopback addresses directly.
    argv.push_back("--proxy-bypass-list=<-loopback>");
    // Lets the page's loads finish (virtual time stands still while requests
    // are pending) before the DOM is dumped or the picture taken.
    argv.push_back("--virtual-time-budget=3000");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    std::unique_ptr<Process> browser = Process::start(argv, dir_.path());
    if (!browser) {
      ADD_FAILURE() << "cannot start " << chromium_;
      return "";
    }
    const int status = browser->wait(browser_deadline);
    if (status < 0) {
      ::kill(-browser->pid(), SIGKILL);  // its own process group: helpers too
      browser->wait(5s);
      ADD_FAILURE() << "Chromium did not end within its deadline for " << url << "\n"
                    << browser->describe();
      return "";
    }
    EXPECT_EQ(0, status) << browser->describe();
    return browser->output();
  }

  // Runs curl through murkgate; returns its exit status.
  int curl(const std::vector<std::string>& args) {
    // -L: the path form answers 301 to the site's own host.
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-S", "-L", "--max-time", "20", "-x",
                                     "http://127.0.0.1:" + std::to_string(gate_.port)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<Process> process = Process::start(argv);
    if (!process) return -1;
    const int status = process->wait(25s);
    if (status != 0) ADD_FAILURE() << process->describe();
    return status;
  }

  TempDir dir_;
  TempDir gate_dir_;
  std::string chromium_;
  RunningNode node_;
  RunningGateway gate_;
  int runs_ = 0;
};

TEST_F(Browser, LoadsTheGatewayPageAndTheDemoSiteWithBlockingOn) {
  chromium_ = find_chromium();
  if (chromium_.empty()) {
    GTEST_SKIP() << "Chromium is not installed (.ci/run installs the package chromium)";
  }
  const std::string out = output_dir();

  const std::string gateway = chromium({"--dump-dom"}, "http://murk/");
  write_file(out + "/gateway-page.html", gateway);
  EXPECT_NE(std::string::npos, gateway.find("<h1>murkgate</h1>")) << gateway;
  EXPECT_NE(std::string::npos, gateway.find("href=\"/KSK@murkgate-demo//\"")) << gateway;

  // The page's script writes its findings as attributes of #checks, and
  // data-video once the video's metadata has loaded: ask again until it has.
  std::string dom;
  const auto deadline = std::chrono::steady_clock::now() + video_deadline;
  do {
    dom = chromium({"--dump-dom"}, demo_site);
    if (dom.find("data-video=") != std::string::npos || HasFailure()) break;
  } while (std::chrono::steady_clock::now() < deadline);
  write_file(out + "/demo-page.html", dom);
  for (const char* mark : {"data-script=\"ran\"", "data-stylesheet=\"applied\"",
                           "data-murk=\"loaded\"", "data-outside=\"refused\"",
                           "data-video=\"metadata\""}) {
    EXPECT_NE(std::string::npos, dom.find(mark)) << mark << " missing in\n" << dom;
  }
  EXPECT_NE(std::string::npos, dom.find("10.0 s, 320x240")) << dom;

  const std::string shot = out + "/demo-page.png";
  std::remove(shot.c_str());
  chromium({"--window-size=900,1250", "--screenshot=" + shot}, demo_site);
  const std::string png = read_file(shot);
  ASSERT_GT(png.size(), 8u) << "no screenshot at " << shot;
  EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), png.substr(0, 8));

  // murkgate served the page's documents, the video among them, and refused
  // the outside image without a look-up.
  const std::string console = gate_.process->output();
  for (const char* key : {"200: KSK@murkgate-demo//style.css", "200: KSK@murkgate-demo//demo.js",
                          "200: KSK@murkgate-demo//murk.svg",
                          "200: KSK@murkgate-demo//video.webm"}) {
    EXPECT_NE(std::string::npos, console.find(key)) << key << "\n" << console;
  }
}

TEST_F(Browser, CurlDownloadsAndResumesTheVideo) {
  const std::string video = read_file(source_dir() + "/conf/demo/video.webm");
  ASSERT_GT(video.size(), 262144u) << "the demo video must be a split file";

  const std::string whole = dir_.file("whole.webm");
  ASSERT_EQ(0, curl({"-o", whole, video_url}));
  EXPECT_TRUE(read_file(whole) == video) << "the download differs from conf/demo/video.webm";

  // A download cut inside the second block, then resumed from where it
  // stopped: curl asks for the rest with a Range line.
  const std::string partial = dir_.file("partial.webm");
  write_file(partial, video.substr(0, 300000));
  ASSERT_EQ(0, curl({"-C", "-", "-o", partial, video_url}));
  EXPECT_TRUE(read_file(partial) == video) << "the resumed download differs";
}

// Under the shipped configuration's policy the browser itself refuses a
// Murkway page's outside image, so the load never reaches murkgate, and its
// report of the refusal, posted to the status host, shows there under the
// page's key.
TEST_F(Browser, ThePolicyRefusesAnOutsideImageAndItsReportReachesTheStatusPage) {
  chromium_ = find_chromium();
  if (chromium_.empty()) {
    GTEST_SKIP() << "Chromium is not installed (.ci/run installs the package chromium)";
  }
  const std::string reply = mwp_put(
      node_.port, "KSK@guard-web-bug",
      "Version\nRevision=1\nEndPart\nDocument\nInfo.Format=text/html\nEnd\n",
      "<!DOCTYPE html><html><head><title>bug</title></head><body>"
      "<p id=\"text\">a page with a web bug</p>"
      "<img src=\"http://outside.test/bug.gif\" alt=\"bug\"></body></html>");
  ASSERT_EQ(0u, reply.find("Success")) << reply;

  const std::string dom = chromium({"--dump-dom"}, "http://murk/KSK@guard-web-bug");
  EXPECT_NE(std::string::npos, dom.find("a page with a web bug")) << dom;

  const std::string row = "<tr><td>KSK@guard-web-bug</td><td>outside.test</td><td>";
  std::string status;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    status = http_exchange(gate_.port, "GET http://murk-status/ HTTP/1.0\r\n\r\n");
    if (status.find(row) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  write_file(output_dir() + "/status-page.html", status);
  EXPECT_NE(std::string::npos, status.find(row)) << status;
  // Refused by web blocking, the load would show under the Referer instead.
  EXPECT_EQ(std::string::npos, status.find("<td>http://murk/</td><td>outside.test</td>")) << status;
}

}  // namespace
