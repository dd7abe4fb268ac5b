// The real browsers for the browser tests: where Chromium and Firefox ESR are,
// Chromium's headless flags that keep its own background traffic down, and a
// run with a deadline whose output is kept for the failure message.
//
// As root (in CI) Chromium's sandbox refuses to start: the tests then pass
// --no-sandbox, and Firefox runs with MOZ_DISABLE_CONTENT_SANDBOX=1 in its
// environment; as any other user both keep their sandboxes.
#ifndef MURK_TESTS_BROWSER_BROWSERS_H
#define MURK_TESTS_BROWSER_BROWSERS_H

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace browser_test {

using namespace std::chrono_literals;

inline std::string first_program(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

inline std::string find_chromium() {
  return first_program({"/usr/lib/chromium/chromium", "/usr/bin/chromium"});
}
inline std::string find_firefox() {
  return first_program({"/usr/lib/firefox-esr/firefox-esr", "/usr/bin/firefox-esr"});
}

inline std::string output_dir() {
  const std::string dir = murk_test::build_dir() + "/tests/browser-output";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// Headless Chromium flags without a proxy: its own requests to outside hosts
// (updates, metrics, sync) switched off as far as flags go.
inline std::vector<std::string> quiet_chromium_flags(const std::string& profile) {
  std::vector<std::string> flags = {
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--no-pings",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,Translate,"
      "MediaRouter,AutofillServerCommunication,CertificateTransparencyComponentUpdater",
      "--metrics-recording-only",
      "--user-data-dir=" + profile,
  };
  if (geteuid() == 0) flags.push_back("--no-sandbox");
  return flags;
}

// Runs argv until it ends (at most deadline) and returns its standard
// output; a run that overstays is killed with its process group and fails
// the test.
inline std::string run_to_end(const std::vector<std::string>& argv, const std::string& cwd,
                              std::chrono::milliseconds deadline = 30s) {
  std::unique_ptr<murk_test::Process> process = murk_test::Process::start(argv, cwd);
  if (!process) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return "";
  }
  const int status = process->wait(deadline);
  if (status < 0) {
    ::kill(-process->pid(), SIGKILL);
    process->wait(5s);
    ADD_FAILURE() << argv[0] << " did not end within its deadline\n" << process->describe();
    return "";
  }
  EXPECT_EQ(0, status) << process->describe();
  return process->output();
}

// A headless Chromium (firefox false) or Firefox run of url with a profile of
// its own under dir and every request through the proxy on
// 127.0.0.1:proxy_port, loopback included.
inline std::vector<std::string> proxied_browser_command(bool firefox, const std::string& program,
                                                        const std::string& dir, int proxy_port,
                                                        const std::string& url) {
  const std::string port = std::to_string(proxy_port);
  if (!firefox) {
    std::vector<std::string> argv = quiet_chromium_flags(dir + "/chromium");
    argv.insert(argv.begin(), program);
    argv.push_back("--proxy-server=http://127.0.0.1:" + port);
    argv.push_back(url);
    return argv;
  }
  const std::string profile = dir + "/firefox";
  ::mkdir(profile.c_str(), 0700);
  murk_test::write_file(profile + "/user.js",
                        "user_pref(\"network.proxy.type\", 1);\n"
                        "user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
                        "user_pref(\"network.proxy.http_port\", " + port + ");\n"
                        "user_pref(\"network.proxy.no_proxies_on\", \"\");\n"
                        "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                        "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                        "user_pref(\"app.update.auto\", false);\n"
                        "user_pref(\"toolkit.telemetry.enabled\", false);\n"
                        "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n");
  std::vector<std::string> argv = {"/usr/bin/env"};
  // As root its content sandbox does not start.
  if (geteuid() == 0) argv.push_back("MOZ_DISABLE_CONTENT_SANDBOX=1");
  argv.insert(argv.end(), {program, "--headless", "--no-remote", "--profile", profile, url});
  return argv;
}

// The DOM headless Chromium builds for url, read through the proxy on
// 127.0.0.1:proxy_port with a fresh profile in dir, after the page's loads
// have had their virtual time.
inline std::string dump_dom_through(const std::string& chromium, int proxy_port,
                                    const std::string& dir, const std::string& url) {
  std::vector<std::string> argv = quiet_chromium_flags(dir + "/profile");
  argv.insert(argv.begin(), chromium);
  argv.push_back("--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port));
  argv.push_back("--virtual-time-budget=3000");
  argv.push_back("--dump-dom");
  argv.push_back(url);
  return run_to_end(argv, dir);
}

// A site as a reader sees it: the folder site put into the node on
// node_port as key with murkput -d, a murkgate with the shipped .murkgaterc
// on that node, and the DOM headless Chromium builds for http://murk/ + path
// through it (its profile under dir). A step that fails is a test failure;
// gateway_log is murkgate's output, for the failure message.
struct site_view {
  std::string dom;
  std::string gateway_log;
};
inline site_view view_site(const std::string& chromium, const murk_test::TempDir& dir,
                           int node_port, const std::string& site, const std::string& key,
                           const std::string& path) {
  std::string out, err;
  if (murk_test::run_murkput(
          {"-n", "127.0.0.1", "-p", std::to_string(node_port), "-d", site, key}, &out,
          &err) != 0) {
    ADD_FAILURE() << "murkput -d " << site << " " << key << ": " << out << err;
    return {};
  }
  const murk_test::TempDir gate_dir;
  const murk_test::RunningGateway gate = murk_test::start_murkgate(
      gate_dir, node_port, murk_test::read_file(murk_test::build_dir() + "/.murkgaterc"),
      {"-n", "127.0.0.1"});
  if (!gate.process) {
    ADD_FAILURE() << "murkgate did not start";
    return {};
  }
  site_view view;
  view.dom = dump_dom_through(chromium, gate.port, dir.path(), "http://murk/" + path);
  view.gateway_log = gate.process->describe();
  return view;
}

}  // namespace browser_test

#endif  // MURK_TESTS_BROWSER_BROWSERS_H
