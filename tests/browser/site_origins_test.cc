// Each Murkway site at a host of its own, in real browsers through murkgate
// with the shipped configuration: two sites put with murkput -d. In one
// browser run, site A stores localStorage and cookies (plain, path-scoped,
// and one with a Domain naming each parent of its host) and embeds an image
// of site B by an absolute key link; then B tries to read all of it, to
// read A's page through a frame and with fetch; then A reads its own back.
// Each page reports what it saw by loading an address of its own site,
// which murkgate's console shows ("404: KSK@site//report/..."), and then
// goes on with a "/KSK@..." link, which murkgate sends to the next site's
// host. Digest hosts (for roots too long for a host name) come back after a
// restart, and an unknown one gets its page.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/browser/browsers.h"
#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/site_redirect.h"

namespace {

using namespace murk_test;

enum class browser { chromium, firefox };

// What a page reports: "report/NAME:" then fields "key=value;" and the
// host it ran on.
constexpr char report_script[] =
    "function report(name, fields, next) {\n"
    "  var img = new Image();\n"
    "  var go = function () { if (next) location.href = next; };\n"
    "  img.onload = go; img.onerror = go;\n"
    "  img.src = '/report/' + name + ':' + encodeURIComponent(fields + 'host=' +\n"
    "            location.hostname + ';end');\n"
    "}\n"
    "function cookies() { return document.cookie.replace(/ /g, ''); }\n";

constexpr char site_a_index[] =
    "<!DOCTYPE html><html><head><title>A</title><script src=\"report.js\"></script></head>\n"
    "<body><p id=\"text\">site A private text</p>\n"
    "<img id=\"cross\" src=\"/KSK@origin-b//pic.svg\" alt=\"B's picture\">\n"
    "<script>\n"
    "localStorage.setItem('secret', 'A-local');\n"
    "document.cookie = 'plain=a; max-age=3600';\n"
    "document.cookie = 'scoped=a; max-age=3600; path=/KSK@origin-a';\n"
    "var labels = location.hostname.split('.');\n"
    "for (var i = 1; i < labels.length; i++) {\n"
    "  document.cookie = 'dom' + i + '=a; max-age=3600; path=/; domain=' +\n"
    "                    labels.slice(i).join('.');\n"
    "}\n"
    "window.addEventListener('load', function () {\n"
    "  var img = document.getElementById('cross');\n"
    "  report('write', 'image=' + (img.naturalWidth > 0 ? 'loaded' : 'missing') + ';',\n"
    "         '/KSK@origin-b//');\n"
    "});\n"
    "</script></body></html>\n";

constexpr char site_a_read[] =
    "<!DOCTYPE html><html><head><title>A again</title><script src=\"report.js\"></script>"
    "</head><body><script>\n"
    "window.addEventListener('load', function () {\n"
    "  report('read', 'storage=' + localStorage.getItem('secret') + ';cookies=' + cookies() +\n"
    "         ';', null);\n"
    "});\n"
    "</script></body></html>\n";

constexpr char site_b_index[] =
    "<!DOCTYPE html><html><head><title>B</title><script src=\"report.js\"></script></head>\n"
    "<body><iframe id=\"frame\" src=\"/KSK@origin-a//\"></iframe>\n"
    "<script>\n"
    "var fetched = 'pending';\n"
    "fetch('/KSK@origin-a//').then(function (r) { return r.text(); })\n"
    "  .then(function (t) { fetched = t.indexOf('private text') >= 0 ? 'read' : 'other'; },\n"
    "        function () { fetched = 'blocked'; });\n"
    "function frameText() {\n"
    "  try {\n"
    "    var doc = document.getElementById('frame').contentDocument;\n"
    "    var text = doc && doc.body ? doc.body.innerHTML : '';\n"
    "    return text.indexOf('private text') >= 0 ? 'read' : 'blocked';\n"
    "  } catch (e) { return 'blocked'; }\n"
    "}\n"
    "window.addEventListener('load', function () {\n"
    "  setTimeout(function () {\n"
    "    report('b', 'storage=' + localStorage.getItem('secret') + ';cookies=' + cookies() +\n"
    "           ';frame=' + frameText() + ';fetch=' + fetched + ';',\n"
    "           '/KSK@origin-a//read.html');\n"
    "  }, 500);\n"
    "});\n"
    "</script></body></html>\n";

constexpr char site_b_picture[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"10\">"
    "<rect width=\"20\" height=\"10\" fill=\"#2e4a62\"/></svg>\n";

class SiteOrigins : public ::testing::TestWithParam<browser> {
 protected:
  void SetUp() override {
    program_ = GetParam() == browser::chromium ? browser_test::find_chromium()
                                               : browser_test::find_firefox();
    ASSERT_FALSE(program_.empty()) << "the browser is not installed (.ci/run installs it)";
    node_ = start_murknode(node_dir_);
    ASSERT_TRUE(node_.process) << "murknode did not start";
    ASSERT_NO_FATAL_FAILURE(put_site("origin-a", {{"index.html", site_a_index},
                                                  {"read.html", site_a_read},
                                                  {"report.js", report_script}}));
    ASSERT_NO_FATAL_FAILURE(put_site("origin-b", {{"index.html", site_b_index},
                                                  {"pic.svg", site_b_picture},
                                                  {"report.js", report_script}}));
    start_gate();
  }

  void TearDown() override {
    if (HasFailure() && gate_.process) {
      std::fprintf(stderr, "%s\n", gate_.process->describe().c_str());
    }
  }

  void put_site(const std::string& name,
                const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string folder = run_dir_.file(name);
    ::mkdir(folder.c_str(), 0755);
    for (const auto& [file, text] : files) write_file(folder + "/" + file, text);
    std::string out;
    std::string err;
    ASSERT_EQ(0, run_murkput({"-p", std::to_string(node_.port), "-n", "127.0.0.1", "-d", folder,
                              "KSK@" + name},
                             &out, &err))
        << out << err;
  }

  // murkgate with the shipped configuration and its table in the test's
  // folder, so that a second start finds it.
  void start_gate(bool site_origins = true) {
    std::string rc = read_file(build_dir() + "/.murkgaterc");
    if (!site_origins) rc.replace(rc.find("\nsite-origins\n"), 14, "\n");
    const std::string shipped_table = "site-origin-table $XDG_DATA_HOME/murkgate/site-origins";
    const size_t at = rc.find(shipped_table);
    ASSERT_NE(std::string::npos, at) << "the shipped table line changed";
    rc.replace(at, shipped_table.size(), "site-origin-table " + run_dir_.file("site-origins"));
    gate_dirs_.push_back(std::make_unique<TempDir>());
    gate_ = start_murkgate(*gate_dirs_.back(), node_.port, rc, {"-n", "127.0.0.1"});
    ASSERT_TRUE(gate_.process);
  }

  std::string get(const std::string& target) {
    return http_exchange(gate_.port, "GET " + target + " HTTP/1.0\r\n\r\n");
  }

  // The browser opening url through murkgate, in a profile of this test.
  std::vector<std::string> browser_command(const std::string& url) {
    return browser_test::proxied_browser_command(GetParam() == browser::firefox, program_,
                                                 run_dir_.path(), gate_.port, url);
  }

  // The fields of the report named name, from murkgate's console: the text
  // after "report/NAME:" up to ";end". site: the key it was asked under
  // ("" for the path form, where the report is a key of its own).
  std::string report(const std::string& site, const std::string& name) {
    const std::string mark =
        (site.empty() ? "404: " : "404: KSK@" + site + "//") + "report/" + name + ":";
    const std::string console = gate_.process->output();
    const size_t at = console.find(mark);
    if (at == std::string::npos) return "";
    const size_t start = at + mark.size();
    return console.substr(start, console.find(";end", start) - start + 1);
  }

  std::string program_;
  TempDir node_dir_;
  TempDir run_dir_;
  std::vector<std::unique_ptr<TempDir>> gate_dirs_;
  RunningNode node_;
  RunningGateway gate_;
};

TEST_P(SiteOrigins, NoSiteReadsAnothersCookiesStorageOrPage) {
  const std::string host_a = moved_to(get("http://murk/KSK@origin-a//"));
  const std::string host_b = moved_to(get("http://murk/KSK@origin-b//"));
  ASSERT_NE("", host_a);
  ASSERT_NE("", host_b);
  ASSERT_NE(host_a, host_b);
  // "http://HOST/": the name alone.
  const std::string name_a = host_a.substr(7, host_a.size() - 8);
  const std::string name_b = host_b.substr(7, host_b.size() - 8);

  std::unique_ptr<Process> run =
      Process::start(browser_command("http://murk/KSK@origin-a//"), run_dir_.path());
  ASSERT_TRUE(run);
  const bool done = gate_.process->wait_for_output("//report/read:", 60s);
  gate_.process->wait_for_output(";end", 5s);
  ::kill(-run->pid(), SIGKILL);  // its own process group: helpers too
  run->wait(5s);
  ASSERT_TRUE(done) << run->describe();

  // A at its own host, with B's picture through its absolute key link.
  EXPECT_EQ("image=loaded;host=" + name_a + ";", report("origin-a", "write"));
  // B sees nothing of A, and cannot read A's page.
  EXPECT_EQ("storage=null;cookies=;frame=blocked;fetch=blocked;host=" + name_b + ";",
            report("origin-b", "b"));
  // A reads its own back: the plain cookie and the one for the label under
  // "invalid" (a public suffix to both browsers, so "domain=invalid" is
  // refused); the path-scoped one belongs to another path.
  const std::string read = report("origin-a", "read");
  EXPECT_EQ(0u, read.find("storage=A-local;cookies=")) << read;
  EXPECT_NE(std::string::npos, read.find("plain=a")) << read;
  const size_t labels = static_cast<size_t>(std::count(name_a.begin(), name_a.end(), '.'));
  EXPECT_NE(std::string::npos, read.find("dom" + std::to_string(labels - 1) + "=a")) << read;
  EXPECT_EQ(std::string::npos, read.find("dom" + std::to_string(labels) + "=")) << read;
  EXPECT_EQ(std::string::npos, read.find("scoped=")) << read;
  EXPECT_NE(std::string::npos, read.find("host=" + name_a + ";")) << read;
}

// The demo site at its own host: the browser follows the path form there,
// and the page's stylesheet, script, image and video (its "/KSK@..." links,
// sent on to the same host) are served from it.
TEST_P(SiteOrigins, TheDemoSiteLoadsWhollyAtItsOwnHost) {
  auto put = Process::start({"/bin/bash", source_dir() + "/scripts/put-demo-site", "-p",
                             std::to_string(node_.port), "-b", build_dir(), "-w",
                             run_dir_.file("demo")});
  ASSERT_TRUE(put);
  ASSERT_EQ(0, put->wait(30s)) << put->describe();
  const std::string demo_host = moved_to(get("http://murk/KSK@murkgate-demo//"));
  ASSERT_NE("", demo_host);

  std::unique_ptr<Process> run =
      Process::start(browser_command("http://murk/KSK@murkgate-demo//"), run_dir_.path());
  ASSERT_TRUE(run);
  // The browser asks for the page's parts in no fixed order: each is waited
  // for before the browser is stopped.
  std::vector<std::string> missing;
  for (const char* key : {"200: KSK@murkgate-demo\n", "200: KSK@murkgate-demo//style.css",
                          "200: KSK@murkgate-demo//demo.js", "200: KSK@murkgate-demo//murk.svg",
                          "200: KSK@murkgate-demo//video.webm"}) {
    if (!gate_.process->wait_for_output(key, 40s)) missing.push_back(key);
  }
  ::kill(-run->pid(), SIGKILL);
  run->wait(5s);
  const std::string console = gate_.process->output();
  for (const std::string& key : missing) {
    ADD_FAILURE() << "never served: " << key << "\n" << console << run->describe();
  }
  // Nothing of it was served in the path form of the gateway's host.
  EXPECT_EQ(std::string::npos, console.find("200: KSK@murkgate-demo//\n")) << console;
}

// The same pages without site-origins, all at http://murk: B reads A's
// storage and, through a frame or fetch, A's page, which is what the
// directive stops. (A's cookies take the path of A's page by default.)
TEST_P(SiteOrigins, WithoutTheDirectiveEverySiteSharesOneOrigin) {
  gate_.process.reset();
  start_gate(false);
  std::unique_ptr<Process> run =
      Process::start(browser_command("http://murk/KSK@origin-a//"), run_dir_.path());
  ASSERT_TRUE(run);
  const bool done = gate_.process->wait_for_output("404: report/read:", 60s);
  ::kill(-run->pid(), SIGKILL);
  run->wait(5s);
  ASSERT_TRUE(done) << run->describe();
  const std::string b = report("", "b");
  EXPECT_EQ(0u, b.find("storage=A-local;cookies=")) << b;
  EXPECT_NE(std::string::npos, b.find(";frame=read;fetch=read;host=murk;")) << b;
}

INSTANTIATE_TEST_SUITE_P(Browsers, SiteOrigins,
                         ::testing::Values(browser::chromium, browser::firefox),
                         [](const ::testing::TestParamInfo<browser>& run) {
                           return run.param == browser::chromium ? "Chromium" : "Firefox";
                         });

}  // namespace
