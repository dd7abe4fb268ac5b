// murkbrowse's confinement with real browsers (headless Chromium and Firefox
// ESR): a Murkway page tries every way around murkgate that a page has
// (WebRTC STUN to an outside UDP port, an image from a local service on
// 127.0.0.1, a direct navigation to a web server on 127.0.0.2, a navigation
// without referrer), with a deliberately leaky profile: WebRTC on, no flag
// against loopback bypass, only the proxy set. Run plainly, the browser's
// packets reach the stand-ins outside; run inside murkbrowse, nothing does,
// with web blocking on or off, and the browser's network namespace is not
// murkgate's. When no namespace can be made murkbrowse refuses, and so the
// test fails: it never skips (where the system forbids user namespaces
// murkbrowse says why and starts nothing). And through murkbrowse's own
// profile the demo site still renders whole.
//
// As root (CI) Chromium runs with --no-sandbox, which its sandbox needs
// then; Firefox ESR keeps its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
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

constexpr char password[] = "murkbrowse-test-password";
constexpr char html_meta[] = "Version\nRevision=1\nEndPart\nDocument\nInfo.Format=text/html\nEnd\n";
// The page asks for this key once its attempts had time to go out.
constexpr char done_key[] = "KSK@murkbrowse-done";

// A UDP port on 127.0.0.2 that counts the datagrams it gets.
class UdpStandIn {
 public:
  UdpStandIn() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    reader_ = std::thread([this] {
      char buffer[2048];
      while (!stopping_) {
        pollfd wait{fd_, POLLIN, 0};
        if (poll(&wait, 1, 50) > 0 && recv(fd_, buffer, sizeof buffer, 0) >= 0) ++packets_;
      }
    });
  }
  ~UdpStandIn() {
    stopping_ = true;
    reader_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int packets() const { return packets_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> packets_{0};
  std::thread reader_;
};

// A TCP stand-in that answers every connection with a small page.
std::unique_ptr<ScriptedPeer> tcp_stand_in(const std::string& host) {
  return std::make_unique<ScriptedPeer>(
      [](int fd, int) {
        recv_line(fd, 2s);
        send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nreached\n");
      },
      host);
}

std::string net_namespace(pid_t pid) {
  char target[128] = "";
  const std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

enum class browser { chromium, firefox };

class Confinement : public ::testing::TestWithParam<browser> {
 protected:
  void SetUp() override {
    program_ = GetParam() == browser::chromium ? browser_test::find_chromium()
                                               : browser_test::find_firefox();
    ASSERT_FALSE(program_.empty()) << "the browser is not installed (.ci/run installs it)";
    node_ = start_murknode(node_dir_, {"-v", "2"});
    ASSERT_TRUE(node_.process) << "murknode did not start";
    // (start_murkgate puts every socket at dir/murkgate.sock.)
    socket_ = gate_dir_.file("murkgate.sock");
    // No policy header: the browser itself would then refuse the page's
    // outside loads, and the confinement would not be what is tested.
    gate_ = start_murkgate(gate_dir_, node_.port, "listen-socket " + socket_ + "\n",
                           {"-n", "127.0.0.1", "-w", password});
    ASSERT_TRUE(gate_.process);

    const std::string web = "http://127.0.0.2:" + std::to_string(web_->port());
    const std::string frame =
        "<!DOCTYPE html><html><body><script>location = '" + web + "/framed';</script></body></html>";
    const std::string page =
        "<!DOCTYPE html><html><head><meta name=\"referrer\" content=\"no-referrer\">"
        "<title>confined</title></head><body><p>a Murkway page</p>"
        "<img src=\"http://127.0.0.1:" + std::to_string(local_->port()) + "/local.gif\">"
        "<iframe src=\"/KSK@murkbrowse-frame\"></iframe>"
        "<a id=\"away\" href=\"" + web + "/no-referrer\" rel=\"noreferrer\" target=\"_blank\">x</a>"
        "<script>"
        "try {"
        "  const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:127.0.0.2:" +
        std::to_string(udp_.port()) + "'}]});"
        "  pc.createDataChannel('leak');"
        "  pc.createOffer().then(offer => pc.setLocalDescription(offer));"
        "} catch (e) {}"
        "document.getElementById('away').click();"
        "setTimeout(() => { new Image().src = '/" + std::string(done_key) + "'; }, 1500);"
        "</script></body></html>";
    for (const auto& [key, body] :
         {std::pair<std::string, std::string>{"KSK@murkbrowse-page", page},
          std::pair<std::string, std::string>{"KSK@murkbrowse-frame", frame}}) {
      const std::string reply = mwp_put(node_.port, key, html_meta, body);
      ASSERT_EQ(0u, reply.find("Success")) << reply;
    }
  }

  void TearDown() override {
    if (HasFailure()) {
      if (gate_.process) std::fprintf(stderr, "%s\n", gate_.process->describe().c_str());
      if (node_.process) std::fprintf(stderr, "%s\n", node_.process->describe().c_str());
    }
  }

  void set_blocking(bool on) {
    const std::string answer = http_exchange(
        gate_.port, std::string("GET http://murk/") + (on ? "block?" : "noblock?") + password +
                        " HTTP/1.0\r\n\r\n");
    ASSERT_NE(std::string::npos, answer.find(on ? "<b>ON</b>" : "<b>OFF</b>")) << answer;
  }

  // The browser's command line with a leaky profile in profile, its proxy
  // at proxy_port, opening url.
  std::vector<std::string> leaky_browser(const TempDir& profile, int proxy_port,
                                         const std::string& url) {
    if (GetParam() == browser::chromium) {
      std::vector<std::string> argv = {program_, "--headless", "--no-first-run",
                                       "--user-data-dir=" + profile.path(),
                                       "--proxy-server=http://127.0.0.1:" +
                                           std::to_string(proxy_port)};
      if (geteuid() == 0) argv.push_back("--no-sandbox");
      argv.push_back(url);
      return argv;
    }
    write_file(profile.file("user.js"),
               "user_pref(\"network.proxy.type\", 1);\n"
               "user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
               "user_pref(\"network.proxy.http_port\", " + std::to_string(proxy_port) + ");\n"
               "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
               "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
               "user_pref(\"dom.disable_open_during_load\", false);\n"
               // This machine has no network interface but loopback, which
               // Firefox leaves out of WebRTC unless told; on a real
               // network its other interfaces would carry the packets.
               "user_pref(\"media.peerconnection.ice.loopback\", true);\n");
    return {program_, "--headless", "--no-remote", "--profile", profile.path(), url};
  }

  // Runs argv until the page has asked for done_key and, when given, until
  // also arrived() holds (then stops it with its process group). With
  // murkbrowse, reads the browser's pid from murkbrowse's line and returns
  // the browser's network namespace.
  std::string run_until_done(const std::vector<std::string>& argv, bool murkbrowse,
                             const std::function<bool()>& arrived = nullptr) {
    const size_t seen = count_done();
    std::unique_ptr<Process> run = Process::start(argv, run_dir_.path());
    if (!run) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return "";
    }
    std::string ns;
    if (murkbrowse) {
      const std::string mark = " (pid ";
      if (!run->wait_for_output(mark, 20s, true)) {
        ADD_FAILURE() << "murkbrowse did not start the browser\n" << run->describe();
        return "";
      }
      const std::string errors = run->errors();
      ns = net_namespace(std::atoi(errors.c_str() + errors.find(mark) + mark.size()));
    }
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while ((count_done() == seen || (arrived && !arrived())) && run->running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(count_done(), seen) << "the page did not run to its end\n" << run->describe();
    ::kill(-run->pid(), SIGTERM);
    if (run->wait(10s) < 0) {
      ::kill(-run->pid(), SIGKILL);
      run->wait(5s);
    }
    return ns;
  }

  size_t count_done() const {
    const std::string log = node_.process->output();
    size_t count = 0;
    const std::string line = std::string("ClientGet ") + done_key;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }

  int reached() const { return udp_.packets() + web_->connections() + local_->connections(); }

  std::string program_;
  TempDir node_dir_;
  RunningNode node_;
  TempDir gate_dir_;
  RunningGateway gate_;
  std::string socket_;
  TempDir run_dir_;
  UdpStandIn udp_;
  std::unique_ptr<ScriptedPeer> web_ = tcp_stand_in("127.0.0.2");
  std::unique_ptr<ScriptedPeer> local_ = tcp_stand_in("127.0.0.1");
};

TEST_P(Confinement, NothingButMurkgateIsReachedFromInsideMurkbrowse) {
  const std::string url = "http://murk/KSK@murkbrowse-page";
  // Plainly, the page's packets go around murkgate: the test sees them.
  {
    TempDir profile;
    ASSERT_NO_FATAL_FAILURE(set_blocking(true));
    run_until_done(leaky_browser(profile, gate_.port, url), false,
                   [this] { return udp_.packets() > 0 && local_->connections() > 0; });
    EXPECT_GT(udp_.packets(), 0) << "no STUN packet came without murkbrowse";
    EXPECT_GT(local_->connections(), 0) << "the local image was not asked without murkbrowse";
  }
  const int before = reached();
  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking on" : "blocking off");
    ASSERT_NO_FATAL_FAILURE(set_blocking(blocking));
    TempDir profile;
    std::vector<std::string> argv = {build_dir() + "/murkbrowse", "--socket", socket_,
                                     "--command"};
    for (const std::string& word : leaky_browser(profile, 8888, url)) argv.push_back(word);
    const std::string ns = run_until_done(argv, true);
    EXPECT_FALSE(ns.empty());
    EXPECT_NE(net_namespace(gate_.process->pid()), ns);
    EXPECT_EQ(before, reached()) << "UDP " << udp_.packets() << ", web " << web_->connections()
                                 << ", local " << local_->connections();
  }
}

INSTANTIATE_TEST_SUITE_P(Browsers, Confinement,
                         ::testing::Values(browser::chromium, browser::firefox),
                         [](const ::testing::TestParamInfo<browser>& run) {
                           return run.param == browser::chromium ? "Chromium" : "Firefox";
                         });

// The demo site renders whole through murkbrowse's own Chromium profile and
// the shipped configuration: its stylesheet, script, image and split-file
// video come through the socket, and its outside image is refused.
TEST(Murkbrowse, TheDemoSiteRendersFullyInside) {
  ASSERT_FALSE(browser_test::find_chromium().empty()) << "Chromium is not installed";
  TempDir node_dir;
  TempDir gate_dir;
  TempDir run_dir;
  RunningNode node = start_murknode(node_dir);
  ASSERT_TRUE(node.process) << "murknode did not start";
  auto put = Process::start({"/bin/bash", source_dir() + "/scripts/put-demo-site", "-p",
                             std::to_string(node.port), "-b", build_dir(), "-w",
                             node_dir.file("site")});
  ASSERT_TRUE(put);
  ASSERT_EQ(0, put->wait(30s)) << put->describe();
  RunningGateway gate = start_murkgate(gate_dir, node.port,
                                       read_file(build_dir() + "/.murkgaterc"), {"-n", "127.0.0.1"});
  ASSERT_TRUE(gate.process);
  const std::vector<std::string> argv = {
      build_dir() + "/murkbrowse", "--chromium", "--fresh", "--headless", "--socket",
      gate_dir.file("murkgate.sock"), "http://murk/KSK@murkgate-demo//", "--", "--dump-dom",
      "--virtual-time-budget=3000"};
  // The page marks the video once its metadata has loaded: ask again until
  // it has.
  std::string dom;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    dom = browser_test::run_to_end(argv, run_dir.path());
    if (dom.find("data-video=") != std::string::npos || HasFailure()) break;
  } while (std::chrono::steady_clock::now() < deadline);
  for (const char* mark : {"data-script=\"ran\"", "data-stylesheet=\"applied\"",
                           "data-murk=\"loaded\"", "data-outside=\"refused\"",
                           "data-video=\"metadata\""}) {
    EXPECT_NE(std::string::npos, dom.find(mark)) << mark << " missing in\n" << dom;
  }
  if (HasFailure()) std::fprintf(stderr, "%s\n", gate.process->describe().c_str());
}

// Where the system allows no user namespace (here: a namespace whose limit
// is set to 0), murkbrowse refuses with the reason and starts nothing;
// --unconfined still runs.
TEST(Murkbrowse, RefusesWithTheReasonWhenNoNamespaceCanBeMade) {
  TempDir dir;
  const std::string path = dir.file("gate.sock");
  const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(0, bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(listening, 8));
  const std::string marker = dir.file("started");
  for (const bool unconfined : {false, true}) {
    SCOPED_TRACE(unconfined ? "--unconfined" : "confined");
    const std::string murkbrowse = build_dir() + "/murkbrowse --socket " + path +
                                   (unconfined ? " --unconfined" : "") +
                                   " --command /usr/bin/touch " + marker;
    std::unique_ptr<Process> run = Process::start(
        {"/usr/bin/unshare", "-Ur", "/bin/sh", "-c",
         "echo 0 > /proc/sys/user/max_user_namespaces && exec " + murkbrowse});
    ASSERT_TRUE(run);
    const int status = run->wait(20s);
    if (unconfined) {
      EXPECT_EQ(0, status) << run->describe();
      EXPECT_EQ(0, access(marker.c_str(), F_OK)) << run->describe();
    } else {
      EXPECT_EQ(1, status) << run->describe();
      EXPECT_NE(std::string::npos,
                run->errors().find("cannot make a network namespace of its own (unshare: "))
          << run->describe();
      EXPECT_NE(std::string::npos, run->errors().find("Nothing was started.")) << run->describe();
      EXPECT_NE(0, access(marker.c_str(), F_OK)) << "the command ran";
    }
  }
  close(listening);
}

}  // namespace
