// The status host and the referrer guard seen from a browser, with the
// shipped configuration: the status page (on its host only, with its header
// lines), policy reports posted to the report address and shown there, the
// report's bound, the relay's status page answering there only, the guard
// refusing the web to gateway pages, and a split download's progress.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gateway_pages.h"
#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/site_redirect.h"

namespace {

using namespace murk_test;

constexpr char password[] = "status-host-password";
constexpr char status_root[] = "http://murk-status/";
constexpr char report_address[] = "http://murk-status/csp-report";
constexpr char frame_line[] = "Content-Security-Policy: frame-ancestors 'none'\n";

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string head_of(const std::string& answer) {
  // murkgate's own heads end their lines with a bare newline, so the first empty line shows as two
  // in a row. Adding 2 keeps that empty line in the head, and the rest of the answer is then
  // exactly the body. Without such a pair the whole answer counts as head.
  const size_t end = answer.find("\n\n");
  return end == std::string::npos ? answer : answer.substr(0, end + 2);
}

// The shipped configuration without its access list, which refuses this
// machine's own addresses, where the test's web server lives.
std::string shipped_configuration() {
  std::string rc = read_file(source_dir() + "/conf/murkgaterc");
  // The leading newline ties the match to the start of a line, so the word inside another line is
  // left alone. Each turn removes one line and searches again from the top until none is left.
  for (size_t at = rc.find("\naclfile"); at != std::string::npos; at = rc.find("\naclfile")) {
    // The newline before the line stays and its own goes: in "a\naclfile x\nb" at is 1 and the
    // next newline is at 11, so 10 characters from 2 are erased, leaving "a\nb". For a last line
    // without a newline the count is huge and erase stops at the end of the text.
    rc.erase(at + 1, rc.find('\n', at + 1) - at);
  }
  return rc;
}

// The headers must be empty or end in "\r\n" themselves, because the empty line that closes the
// request follows them directly.
std::string get(int port, const std::string& target, const std::string& headers = "") {
  return http_exchange(port, "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n");
}

std::string post(int port, const std::string& target, const std::string& type,
                 const std::string& body) {
  return http_exchange(port, "POST " + target + " HTTP/1.0\r\nContent-Type: " + type +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body);
}

std::string csp_report(const std::string& document, const std::string& blocked) {
  // Both addresses go into the JSON as they are, so they must hold no quote or backslash.
  return R"({"csp-report":{"document-uri":")" + document +
         R"(","violated-directive":"img-src","blocked-uri":")" + blocked + R"("}})";
}

// The table row of a refused host on the status page (count and host; the
// time varies).
std::string bug_row(const std::string& page, const std::string& host, int count) {
  // Stops before the cell with the time. The closing tags make the match exact: a count of 1 does
  // not match 10, nor "page-1" a row of "page-10".
  return "<tr><td>" + page + "</td><td>" + host + "</td><td>" + std::to_string(count) + "</td>";
}

// A web server on 127.0.0.2 that records each request's first line.
class Web {
 public:
  Web()
      : peer_(
            [this](int fd, int) {
              std::string first;
              for (;;) {
                const std::string line = recv_line(fd);
                if (first.empty()) first = line;
                // The headers end at an empty line in either line-end style; an empty string stops
                // the loop as well, so it cannot spin on one.
                if (line.empty() || line == "\r\n" || line == "\n") break;
              }
              {
                // Recorded before the answer goes out, so a test that has received the answer
                // finds its request in lines() without waiting.
                std::lock_guard<std::mutex> hold(mutex_);
                lines_.push_back(first);
              }
              send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfrom the web\n");
            },
            "127.0.0.2") {}
  std::string url(const std::string& path) const {
    return "http://127.0.0.2:" + std::to_string(peer_.port()) + path;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
  // Declared last: the handler uses the mutex and the list through this object, so both must exist
  // before the server starts and outlive it.
  ScriptedPeer peer_;
};

// GoogleTest builds a new fixture for each test, so every test has its own node and gateway, with
// blocking on and empty reports at the start. Nothing one test switches or posts shows up in
// another.
class StatusHost : public ::testing::Test {
 protected:
  // The node comes first because the gateway needs its port. A failed ASSERT here keeps the test
  // body from running, and TearDown still follows, which is why it checks that the gateway process
  // exists.
  void SetUp() override {
    node_ = start_murknode(node_dir_);
    ASSERT_TRUE(node_.process) << "murknode did not start";
    gate_ = start_murkgate(gate_dir_, node_.port, shipped_configuration(),
                           {"-w", password});
    ASSERT_TRUE(gate_.process);
    ASSERT_TRUE(wait_for_port(gate_.port, 20s)) << gate_.process->describe();
  }
  void TearDown() override {
    if (HasFailure() && gate_.process) {
      std::fprintf(stderr, "%s\n", gate_.process->describe().c_str());
    }
  }
  int port() const { return gate_.port; }
  // The switch lives in the gateway, so it lasts for the rest of the test. The ASSERT leaves only
  // this helper; the calling test records the failure and goes on.
  void switch_blocking_off() {
    ASSERT_TRUE(holds(get(port(), std::string("http://murk/noblock?") + password),
                      "Web blocking is <b>OFF</b>"));
  }
  std::string status() { return get(port(), status_root); }

  // Members are destroyed in reverse order, so the gateway is let go before its folder, and both
  // before the node and the node's folder.
  TempDir node_dir_;
  RunningNode node_;
  TempDir gate_dir_;
  RunningGateway gate_;
};

TEST_F(StatusHost, TheStatusPageAnswersOnItsOwnHostOnly) {
  // This must be the first request of the test: the page is expected to say that the node was not
  // asked since start. The key requests further down change that line to "which answered the last
  // request."
  const std::string page = status();
  const std::string head = head_of(page);
  // Comparing the whole head, not parts of it, also fixes the order of the lines and fails on any
  // extra one.
  EXPECT_EQ(std::string("HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html\n"
                        "Cache-Control: no-store\n") +
                policy_line + frame_line + "\n",
            head);
  EXPECT_TRUE(holds(page, "<h1>murkgate status</h1>"));
  EXPECT_TRUE(holds(page, "Web blocking is <b>on</b>"));
  EXPECT_TRUE(holds(page, "No lockout of the switches runs."));
  EXPECT_TRUE(holds(page, "Murkway node: localhost:" + std::to_string(node_.port) +
                              ", not asked since start."));
  EXPECT_FALSE(holds(page, "Access-Control"));

  // The gateway's hosts know nothing of it: there these are keys.
  for (const char* target : {"http://murk/csp-report", "http://localhost/csp-report"}) {
    SCOPED_TRACE(target);
    const std::string answer = followed(port(), get(port(), target));
    EXPECT_TRUE(holds(answer, "404 Page Not Found")) << answer;
    EXPECT_FALSE(holds(answer, "murkgate status"));
  }
  EXPECT_FALSE(holds(get(port(), "http://murk/"), "murkgate status"));
  EXPECT_TRUE(holds(status(), "which answered the last request."));

  // Blocking off, the status page still answers and says so; other paths
  // of the host are not found, and nothing of it reaches the web.
  switch_blocking_off();
  EXPECT_TRUE(holds(status(), "Web blocking is <b>off</b>"));
  const std::string other = get(port(), "http://murk-status/KSK@x");
  // A find result of 0 means the answer starts with this text; the tests below check status lines
  // in the same way.
  EXPECT_EQ(0u, other.find("HTTP/1.0 404 Page Not Found\n"));
  EXPECT_TRUE(holds(head_of(other), frame_line));
}

TEST_F(StatusHost, TheRelaysStatusPageAnswersThereOnly) {
  Web web;
  const std::string there = get(port(), "http://murk-status/show-proxy-args");
  EXPECT_TRUE(holds(there, "Proxy Status")) << there;
  EXPECT_TRUE(holds(head_of(there), frame_line));
  // With blocking on, this path on a web host draws the block page instead of the relay's status
  // page.
  EXPECT_TRUE(holds(get(port(), web.url("/show-proxy-args")), alert_text));
  switch_blocking_off();
  EXPECT_TRUE(holds(get(port(), web.url("/a/show-proxy-args")), "from the web\n"));
  EXPECT_TRUE(holds(get(port(), "http://murk-status/x/show-proxy-args"), "Proxy Status"));
  // Only the request made with blocking off arrived; the blocked one before it left no line at the
  // web server.
  ASSERT_EQ(1u, web.lines().size());
  EXPECT_EQ("GET /a/show-proxy-args HTTP/1.0\r\n", web.lines()[0]);
}

TEST_F(StatusHost, PolicyReportsArePostedThereAndShown) {
  const std::string report =
      csp_report("http://murk/KSK@site//index.html", "http://tracker.test/bug.gif");
  EXPECT_EQ(std::string("HTTP/1.0 204 No Content\nConnection: close\n") + policy_line +
                frame_line + "\n",
            post(port(), report_address, "application/csp-report", report));
  EXPECT_TRUE(holds(status(), bug_row("KSK@site//index.html", "tracker.test", 1)));

  // The body in two pieces: what came with the headers, then the rest.
  const int fd = connect_tcp(port());
  ASSERT_GE(fd, 0);
  const std::string head = std::string("POST ") + report_address +
                           " HTTP/1.0\r\nContent-Type: application/csp-report\r\n"
                           "Content-Length: " + std::to_string(report.size()) + "\r\n\r\n";
  ASSERT_TRUE(send_all(fd, head + report.substr(0, 20)));
  // The pause gives murkgate time to read the first 20 bytes of the body by themselves; sent at
  // once, the two pieces could arrive as one.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(send_all(fd, report.substr(20)));
  EXPECT_EQ(0u, recv_until_close(fd).find("HTTP/1.0 204 No Content\n"));
  close(fd);
  // The same page and host as before raise the count of their row to 2.
  EXPECT_TRUE(holds(status(), bug_row("KSK@site//index.html", "tracker.test", 2)));

  // The other report format: an array of reports, with the addresses in "body" under different
  // names. It must lead to the same kind of row.
  const std::string reports_json =
      R"([{"type":"csp-violation","body":{"documentURL":"http://murk/KSK@other","blockedURL":"https://cdn.test/x.js"}}])";
  EXPECT_EQ(0u, post(port(), report_address, "application/reports+json", reports_json)
                    .find("HTTP/1.0 204 No Content\n"));
  EXPECT_TRUE(holds(status(), bug_row("KSK@other", "cdn.test", 1)));

  // Anything else sent there is not found, and leaves no row.
  const std::string forged = csp_report("http://murk/KSK@forged", "http://forged.test/");
  struct Case {
    std::string request;
    const char* status = "HTTP/1.0 404 Page Not Found\n";
  };
  // With the forged report in front, more bytes are sent than the declared 65537, so that request
  // cannot be refused for a body that is too short.
  const std::string big(65536, ' ');
  // Each request differs from a good report in one respect: the content type, the method, the
  // path, no length given, or a length that is too large.
  const Case cases[] = {
      {"POST " + std::string(report_address) + " HTTP/1.0\r\nContent-Type: text/plain\r\n"
       "Content-Length: " + std::to_string(forged.size()) + "\r\n\r\n" + forged},
      {"GET " + std::string(report_address) + " HTTP/1.0\r\n\r\n"},
      {"OPTIONS " + std::string(report_address) + " HTTP/1.0\r\nOrigin: http://murk\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n",
       // The relay takes no OPTIONS at all, so no preflight is ever granted.
       "HTTP/1.0 400 Invalid header received from browser\n"},
      {"POST " + std::string(status_root) + " HTTP/1.0\r\nContent-Type: application/csp-report\r\n"
       "Content-Length: " + std::to_string(forged.size()) + "\r\n\r\n" + forged},
      {"POST " + std::string(report_address) + " HTTP/1.0\r\nContent-Type: application/csp-report\r\n\r\n" + forged},
      {"POST " + std::string(report_address) + " HTTP/1.0\r\nContent-Type: application/csp-report\r\n"
       "Content-Length: 65537\r\n\r\n" + forged + big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find("\r\n")));
    const std::string answer = http_exchange(port(), c.request);
    EXPECT_EQ(0u, answer.find(c.status)) << answer;
    EXPECT_FALSE(holds(answer, "Access-Control"));
  }
  // The word is part of both the page and the host in the forged report, so one search covers
  // either cell.
  EXPECT_FALSE(holds(status(), "forged"));
}

TEST_F(StatusHost, TheWebBugReportKeepsTheNewestPagesAndHosts) {
  // 101 pages for a list that keeps 100: page-0 must drop out and page-1 must stay.
  for (int i = 0; i <= 100; ++i) {
    ASSERT_EQ(0u, post(port(), report_address, "application/csp-report",
                       csp_report("http://murk/KSK@page-" + std::to_string(i), "http://bug.test/"))
                      .find("HTTP/1.0 204"));
  }
  // 21 more hosts for page-100, which already has bug.test. The newest 20, host-1 to host-20,
  // remain. As the page is already listed, these reports push out no other page.
  for (int i = 0; i <= 20; ++i) {
    ASSERT_EQ(0u, post(port(), report_address, "application/csp-report",
                       csp_report("http://murk/KSK@page-100",
                                  "http://host-" + std::to_string(i) + ".test/"))
                      .find("HTTP/1.0 204"));
  }
  // One answer serves all the checks, so they look at the same state.
  const std::string page = status();
  EXPECT_FALSE(holds(page, "<td>KSK@page-0</td>"));
  EXPECT_TRUE(holds(page, bug_row("KSK@page-1", "bug.test", 1)));
  EXPECT_FALSE(holds(page, "<td>host-0.test</td>"));
  EXPECT_TRUE(holds(page, bug_row("KSK@page-100", "host-1.test", 1)));
  EXPECT_TRUE(holds(page, bug_row("KSK@page-100", "host-20.test", 1)));
  // Newest first: the last host refused heads the table.
  EXPECT_LT(page.find("host-20.test"), page.find("host-19.test"));
  EXPECT_LT(page.find("KSK@page-100"), page.find("KSK@page-99<"));
}

TEST_F(StatusHost, TheGuardKeepsGatewayPagesOffTheWeb) {
  Web web;
  const std::string bug = web.url("/bug.gif");
  // With blocking on, the refusal of a gateway page's load is reported.
  EXPECT_TRUE(holds(get(port(), bug, "Referer: http://murk/KSK@site\r\n"), alert_text));
  switch_blocking_off();
  struct Case {
    std::string headers;
    bool relayed;
  };
  // Requests naming one of the gateway's own hosts in Referer or Origin are refused. Another site,
  // "null" or no header at all lets them through.
  const Case cases[] = {
      {"Referer: http://murk/KSK@site//index.html\r\n", false},
      {"Origin: http://murk\r\n", false},
      {"Referer: http://localhost:8888/\r\n", false},
      {"Referer: http://murk-status/\r\n", false},
      {"Referer: http://elsewhere.test/page\r\n", true},
      {"Origin: null\r\n", true},
      {"", true},
  };
  size_t relayed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    const std::string answer = get(port(), bug, c.headers);
    if (c.relayed) {
      ++relayed;
      EXPECT_TRUE(holds(answer, "from the web\n")) << answer;
    } else {
      EXPECT_TRUE(holds(answer, alert_text)) << answer;
      EXPECT_TRUE(holds(head_of(answer), policy_line));
    }
    // The count runs on over the cases, so it shows after each one that a refused request did not
    // reach the web server and a relayed one reached it exactly once.
    EXPECT_EQ(relayed, web.lines().size());
  }
  const std::string page = status();
  EXPECT_TRUE(holds(page, bug_row("http://murk/KSK@site", "127.0.0.2", 1)));
  EXPECT_TRUE(holds(page, bug_row("http://murk/KSK@site//index.html", "127.0.0.2", 1)));
  EXPECT_TRUE(holds(page, bug_row("http://murk", "127.0.0.2", 1)));

  // Without the directive the same request is relayed.
  TempDir plain_dir;
  // It uses the same node but has a blocking switch of its own, which is turned off too, so that
  // blocking cannot be what decides the result.
  RunningGateway plain = start_murkgate(plain_dir, node_.port, "", {"-w", password});
  ASSERT_TRUE(wait_for_port(plain.port, 20s));
  get(plain.port, std::string("http://murk/noblock?") + password);
  EXPECT_TRUE(holds(get(plain.port, bug, "Referer: http://murk/KSK@site\r\n"), "from the web\n"));
}

// A download whose blocks come slowly (the node holds each block fetch)
// shows on the status page while it runs, and is gone when it ends.
TEST_F(StatusHost, ASplitDownloadShowsItsProgressWhileItRuns) {
  constexpr size_t block_bytes = 262144;  // murkput's block size
  // Three full blocks, 786432 bytes, which gives the "of 3" in the row looked for.
  const std::string file(3 * block_bytes, 'd');
  const std::string path = node_dir_.file("slow.bin");
  write_file(path, file);
  std::string out, err;
  ASSERT_EQ(0, run_murkput({"-n", "127.0.0.1", "-p", std::to_string(node_.port), "-s",
                            "KSK@guard-slow", path},
                           &out, &err))
      << out << err;
  TempDir slow_dir;
  // The file went in through the quick node; this one serves the same store and holds CHK@ keys
  // for 400 ms each.
  RunningNode slow = start_murknode(slow_dir, {"--delay-ms", "400", "--delay-keys", "CHK@"},
                                    node_.store);
  ASSERT_TRUE(slow.process);
  TempDir gate_dir;
  // One worker fetches the blocks one after another, so "1 of 3" stands for roughly one hold. With
  // several workers the blocks could arrive almost together and the row might not be seen.
  RunningGateway gate = start_murkgate(gate_dir, slow.port,
                                       shipped_configuration(), {"-o", "1"});
  ASSERT_TRUE(wait_for_port(gate.port, 20s)) << gate.process->describe();

  std::string answer;
  // The request returns only when the download is over, so it needs its own thread while this one
  // polls. Use no ASSERT before the join: returning early would destroy a running thread object
  // and end the whole program.
  std::thread download(
      [&] { answer = followed(gate.port, get(gate.port, "http://murk/KSK@guard-slow")); });
  const std::string row = "<tr><td>KSK@guard-slow</td><td>1 of 3</td><td>262144</td></tr>";
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = holds(get(gate.port, status_root), row);
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  // Joining comes before answer is read, as the other thread writes it, and before the check that
  // no download is listed any more.
  download.join();
  EXPECT_TRUE(seen) << get(gate.port, status_root);
  EXPECT_EQ(file.size(), answer.size() - head_of(answer).size());
  EXPECT_TRUE(holds(get(gate.port, status_root),
                    "<h2>Split-file downloads in progress</h2>\n<p>None.</p>"));
  // TearDown describes only the fixture's gateway, so this test prints its own.
  if (HasFailure()) std::fprintf(stderr, "%s\n", gate.process->describe().c_str());
}

}  // namespace
