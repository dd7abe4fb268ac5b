// murkgate's doors beside the Murkway port: the relay door relays the web
// with its filters whatever the switch says and serves nothing of the
// gateway; the unix socket of the confined browser serves the gateway and
// never the web; and the socket is private, replaced when stale, and never
// taken from a murkgate that still listens.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gateway_pages.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace murk_test;

constexpr char password[] = "doors-test-password";
constexpr char on_text[] = "Web blocking is <b>ON</b>";
constexpr char off_text[] = "Web blocking is <b>OFF</b>";

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string get(int port, const std::string& target, const std::string& headers = "") {
  return http_exchange(port, "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n");
}

// One exchange over the unix socket at path; "" when it cannot connect.
std::string unix_exchange(const std::string& path, const std::string& request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  send_all(fd, request);
  std::string answer = recv_until_close(fd);
  close(fd);
  return answer;
}

// A web server on 127.0.0.2 that answers one page and keeps the header
// blocks it was sent.
class WebServer {
 public:
  WebServer()
      : peer_(
            [this](int fd, int) {
              std::string block;
              for (;;) {
                const std::string line = recv_line(fd);
                block += line;
                if (line.empty() || line == "\r\n" || line == "\n") break;
              }
              {
                std::lock_guard<std::mutex> hold(mutex_);
                blocks_.push_back(block);
              }
              send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfrom the web\n");
            },
            "127.0.0.2") {}
  int port() const { return peer_.port(); }
  std::string url() const { return "http://127.0.0.2:" + std::to_string(port()) + "/page"; }
  std::vector<std::string> blocks() {
    std::lock_guard<std::mutex> hold(mutex_);
    return blocks_;
  }

 private:
  std::mutex mutex_;  // guards blocks_
  std::vector<std::string> blocks_;
  ScriptedPeer peer_;
};

class Doors : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = start_murknode(node_dir_, {"-v", "2"});
    ASSERT_TRUE(node_.process) << "murknode did not start";
  }
  void TearDown() override {
    if (HasFailure()) {
      if (gate_.process) std::fprintf(stderr, "%s\n", gate_.process->describe().c_str());
      std::fprintf(stderr, "%s\n", node_.process->describe().c_str());
    }
  }
  // murkgate with rc through env, so that XDG_RUNTIME_DIR can be set.
  std::unique_ptr<Process> start_gate(const TempDir& dir, const std::string& rc,
                                      const std::vector<std::string>& environment, int* port) {
    copy_file(build_dir() + "/murkgate", dir.file("murkgate"));
    copy_file(build_dir() + "/gateway.html", dir.file("gateway.html"));
    write_file(dir.file(".murkgaterc"), rc);
    return start_listening(
        [&](int p) {
          std::vector<std::string> argv = {"/usr/bin/env"};
          argv.insert(argv.end(), environment.begin(), environment.end());
          argv.insert(argv.end(), {dir.file("murkgate"), "-n", "127.0.0.1", "-p",
                                   std::to_string(node_.port), "-b", std::to_string(p), "-w",
                                   password});
          return argv;
        },
        dir.path(), port);
  }

  TempDir node_dir_;
  RunningNode node_;
  TempDir gate_dir_;
  RunningGateway gate_;
};

TEST_F(Doors, TheRelayDoorRelaysTheWebWithItsFiltersAndServesNoGateway) {
  WebServer web;
  const int relay = free_port();
  gate_.process =
      start_gate(gate_dir_, "relay-port " + std::to_string(relay) + "\n", {}, &gate_.port);
  ASSERT_TRUE(gate_.process);
  ASSERT_TRUE(wait_for_port(relay, 10s)) << gate_.process->describe();
  const std::string murkway_port = std::to_string(gate_.port);

  // Blocking is on: the Murkway port refuses the web, and its alert names
  // the relay door; the relay door relays it, with the header filters.
  const std::string alert = get(gate_.port, web.url());
  EXPECT_TRUE(holds(alert, alert_text)) << alert;
  EXPECT_TRUE(holds(alert, "proxy to port <b>" + std::to_string(relay) + "</b>, murkgate's relay door"))
      << alert;
  for (const char* state : {"on", "off"}) {
    SCOPED_TRACE(state);
    const std::string page =
        get(relay, web.url(), "User-Agent: Secret/1.0\r\nReferer: http://elsewhere.test/\r\n");
    EXPECT_TRUE(holds(page, "from the web\n")) << page;
    const std::string block = web.blocks().back();
    EXPECT_TRUE(holds(block, "User-Agent: Mozilla/3.01Gold")) << block;
    EXPECT_FALSE(holds(block, "Secret/1.0")) << block;
    EXPECT_FALSE(holds(block, "elsewhere.test")) << block;

    // Nothing of the gateway: not its pages, keys, switches or status host.
    for (const std::string& target :
         {std::string("http://murk/"), std::string("http://murk/KSK@door-key"),
          std::string("http://localhost/KSK@door-key"), std::string("http://www.site.murk/"),
          std::string("http://otherhost:8888/KSK@door-key"),
          std::string("http://murk/noblock?") + password,
          std::string("http://murk/block?") + password}) {
      SCOPED_TRACE(target);
      const std::string answer = get(relay, target);
      EXPECT_EQ(0u, answer.find("HTTP/1.0 403 Forbidden\n")) << answer;
      EXPECT_TRUE(holds(answer, "Port " + std::to_string(relay) +
                                    " relays the ordinary web and never serves Murkway"))
          << answer;
      EXPECT_TRUE(holds(answer, "murkbrowse")) << answer;
      EXPECT_TRUE(holds(answer, "Murkway port " + murkway_port)) << answer;
    }
    // The switch above did not switch: the Murkway port still says so.
    EXPECT_EQ(std::string(state) == "on", holds(get(gate_.port, web.url()), alert_text));
    ASSERT_TRUE(holds(get(gate_.port, std::string("http://murk/noblock?") + password), off_text));
  }
  EXPECT_TRUE(holds(get(gate_.port, web.url()), "from the web\n"));
  EXPECT_FALSE(holds(node_.process->output(), "ClientGet")) << node_.process->output();
}

TEST_F(Doors, TheUnixSocketServesTheGatewayAndNeverTheWeb) {
  WebServer web;
  TempDir runtime;
  chmod(runtime.path().c_str(), 0700);
  int port = 0;
  std::unique_ptr<Process> gate =
      start_gate(gate_dir_, "listen-socket $XDG_RUNTIME_DIR/gate.sock\n",
                 {"XDG_RUNTIME_DIR=" + runtime.path()}, &port);
  ASSERT_TRUE(gate);
  const std::string path = runtime.file("gate.sock");
  // murkgate listens on its Murkway port before it opens the socket: the
  // socket is there once its line is.
  ASSERT_TRUE(gate->wait_for_output("unix socket " + path, 20s)) << gate->describe();
  struct stat status{};
  ASSERT_EQ(0, lstat(path.c_str(), &status)) << gate->describe();
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(0600u, status.st_mode & 0777);

  auto over_socket = [&](const std::string& request_line) {
    return unix_exchange(path, request_line + "\r\n\r\n");
  };
  EXPECT_TRUE(holds(over_socket("GET http://murk/ HTTP/1.0"), "<h1>murkgate</h1>"));
  EXPECT_TRUE(holds(over_socket("GET http://murk/KSK@socket-key HTTP/1.0"), "404 Page Not Found"));
  EXPECT_TRUE(node_.process->wait_for_output("ClientGet KSK@socket-key", 5s));
  // With blocking off the Murkway port relays the web; the socket never.
  EXPECT_TRUE(holds(over_socket(std::string("GET http://murk/noblock?") + password + " HTTP/1.0"),
                    off_text));
  EXPECT_TRUE(holds(get(port, web.url()), "from the web\n"));
  const size_t relayed = web.blocks().size();
  const std::string refused = over_socket("GET " + web.url() + " HTTP/1.0");
  EXPECT_TRUE(holds(refused, alert_text)) << refused;
  // The switch would not help here, and the alert says so.
  EXPECT_TRUE(holds(refused, "murkgate's confined Murkway browser")) << refused;
  EXPECT_FALSE(holds(refused, "noblock?")) << refused;
  EXPECT_TRUE(holds(over_socket("CONNECT 127.0.0.2:" + std::to_string(web.port()) + " HTTP/1.0"),
                    alert_text));
  EXPECT_EQ(relayed, web.blocks().size());
  EXPECT_TRUE(holds(over_socket(std::string("GET http://murk/block?") + password + " HTTP/1.0"),
                    on_text));

  // A second murkgate does not take a socket that is listened on; once the
  // first has gone (leaving its socket file behind), the next one takes it.
  TempDir second_dir;
  int second_port = 0;
  std::unique_ptr<Process> second =
      start_gate(second_dir, "listen-socket " + path + "\n", {}, &second_port);
  ASSERT_TRUE(second);
  EXPECT_EQ(1, second->wait(20s)) << second->describe();
  EXPECT_TRUE(holds(second->output() + second->errors(), "can't listen on socket '" + path + "'"))
      << second->describe();
  gate->signal(SIGKILL);
  gate->wait(5s);
  ASSERT_EQ(0, lstat(path.c_str(), &status));
  TempDir third_dir;
  int third_port = 0;
  std::unique_ptr<Process> third =
      start_gate(third_dir, "listen-socket " + path + "\n", {}, &third_port);
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->wait_for_output("unix socket " + path, 20s)) << third->describe();
  EXPECT_TRUE(holds(over_socket("GET http://murk/ HTTP/1.0"), "<h1>murkgate</h1>"))
      << third->describe();
}

}  // namespace
