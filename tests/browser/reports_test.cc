// The policy reports of real browsers reach the status page: a Murkway page
// with an image on the ordinary web, opened through murkgate with the
// shipped configuration in headless Chromium and in Firefox ESR, whose
// reports differ in shape (Firefox writes its members in alphabetical
// order). The refused host must show on the status page under the page's
// key.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

enum class browser { chromium, firefox };

class Reports : public ::testing::TestWithParam<browser> {
 protected:
  void SetUp() override {
    program_ = GetParam() == browser::chromium ? browser_test::find_chromium()
                                               : browser_test::find_firefox();
    ASSERT_FALSE(program_.empty()) << "the browser is not installed (.ci/run installs it)";
    node_ = start_murknode(node_dir_);
    ASSERT_TRUE(node_.process) << "murknode did not start";
    gate_ = start_murkgate(gate_dir_, node_.port, read_file(build_dir() + "/.murkgaterc"),
                           {"-n", "127.0.0.1"});
    ASSERT_TRUE(gate_.process);
  }

  void TearDown() override {
    if (HasFailure() && gate_.process) {
      std::fprintf(stderr, "%s\n", gate_.process->describe().c_str());
    }
  }

  // The browser opening url through murkgate with a fresh profile.
  std::vector<std::string> browser_command(const std::string& url) {
    return browser_test::proxied_browser_command(GetParam() == browser::firefox, program_,
                                                 run_dir_.path(), gate_.port, url);
  }

  // Polls the status page until it holds text or the deadline passes.
  std::string status_page_holding(const std::string& text, std::chrono::seconds deadline) {
    std::string status;
    const auto end = std::chrono::steady_clock::now() + deadline;
    do {
      status = http_exchange(gate_.port, "GET http://murk-status/ HTTP/1.0\r\n\r\n");
      if (status.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return status;
  }

  std::string program_;
  TempDir node_dir_;
  TempDir gate_dir_;
  TempDir run_dir_;
  RunningNode node_;
  RunningGateway gate_;
};

TEST_P(Reports, TheBrowsersReportOfARefusedImageReachesTheStatusPage) {
  const std::string key =
      std::string("KSK@report-") + (GetParam() == browser::chromium ? "chromium" : "firefox");
  const std::string reply =
      mwp_put(node_.port, key, "Version\nRevision=1\nEndPart\nDocument\nInfo.Format=text/html\nEnd\n",
              "<!DOCTYPE html><html><head><title>bug</title></head><body>"
              "<p>a page with a web bug</p>"
              "<img src=\"http://outside.test/bug.gif\" alt=\"bug\"></body></html>");
  ASSERT_EQ(0u, reply.find("Success")) << reply;

  std::unique_ptr<Process> run = Process::start(browser_command("http://murk/" + key),
                                                run_dir_.path());
  ASSERT_TRUE(run);
  const std::string row = "<tr><td>" + key + "</td><td>outside.test</td><td>";
  const std::string status = status_page_holding(row, 40s);
  ::kill(-run->pid(), SIGKILL);  // its own process group: helpers too
  run->wait(5s);
  EXPECT_NE(std::string::npos, status.find(row)) << status << run->describe();
}

INSTANTIATE_TEST_SUITE_P(Browsers, Reports,
                         ::testing::Values(browser::chromium, browser::firefox),
                         [](const ::testing::TestParamInfo<browser>& run) {
                           return run.param == browser::chromium ? "Chromium" : "Firefox";
                         });

}  // namespace
