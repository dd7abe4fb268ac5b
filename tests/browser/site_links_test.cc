// A site whose scripts are symbolic links, as documentation trees link their
// shared scripts, put in with one "murkput -d" and read in headless Chromium
// through murkgate with the shipped configuration: a linked script and a
// script in a linked folder both run.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/browser/browsers.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace murk_test;

TEST(SiteLinks, ALinkedScriptAndAScriptInALinkedFolderRun) {
  const std::string chromium = browser_test::find_chromium();
  ASSERT_FALSE(chromium.empty()) << "Chromium is not installed (.ci/run installs it)";
  TempDir dir;
  const RunningNode node = start_murknode(dir);
  ASSERT_TRUE(node.process);
  const std::string site = dir.file("site");
  const std::string shared = dir.file("shared");
  for (const std::string& folder : {site, site + "/_static", shared, shared + "/lib"}) {
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755)) << folder;
  }
  write_file(site + "/index.html",
             "<!DOCTYPE html><html><head><script src=\"_static/app.js\"></script>"
             "<script src=\"lib/more.js\"></script></head>"
             "<body><p id=\"ran\">none</p><script>"
             "document.getElementById('ran').textContent = 'ran: ' + (window.ran || []).join(' ');"
             "</script></body></html>\n");
  write_file(shared + "/app.js", "window.ran = (window.ran || []).concat('app');\n");
  write_file(shared + "/lib/more.js", "window.ran = (window.ran || []).concat('more');\n");
  ASSERT_EQ(0, ::symlink((shared + "/app.js").c_str(), (site + "/_static/app.js").c_str()));
  ASSERT_EQ(0, ::symlink("../shared/lib", (site + "/lib").c_str()));
  const browser_test::site_view view = browser_test::view_site(
      chromium, dir, node.port, site, "KSK@linked-site", "KSK@linked-site//");
  EXPECT_NE(std::string::npos, view.dom.find("<p id=\"ran\">ran: app more</p>"))
      << view.dom << view.gateway_log;
}

}  // namespace
