// Deadlines, limits and honest endings seen from a browser: a node that never
// answers, browsers that leave or never finish their request, the cap on
// browser connections under a small descriptor limit, downloads cut off by a
// node that dies, a block that fails once, a node that is down, a web server
// that goes silent and a browser that stops reading. Deadlines are shortened
// through their directives; threads and descriptors are read from /proc.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/relay_support.h"
#include "tests/support/gateway_pages.h"
#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/test_data.h"

namespace {

using namespace murk_test;
using Clock = std::chrono::steady_clock;

int count_entries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

struct Usage {
  int threads = 0;
  int descriptors = 0;
  bool operator==(const Usage& other) const {
    return threads == other.threads && descriptors == other.descriptors;
  }
};

Usage usage_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {count_entries(proc + "/task"), count_entries(proc + "/fd")};
}

std::string describe(const Usage& usage) {
  return std::to_string(usage.threads) + " threads, " + std::to_string(usage.descriptors) +
         " descriptors";
}

// Polls done every 10 ms until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// How long threads and connections that have nothing left to do may take
// to end on a loaded machine (two cores under a sanitizer): far short of the
// minute-long delays and default deadlines the tests tell "at once" from.
constexpr auto ending_soon = 5s;
// A thread whose connection has ended waits up to a second for the next
// browser before it ends too.
constexpr auto kept_thread_idle = 1s;

// Waits until process pid holds as many threads and descriptors as before;
// the failure names both counts.
::testing::AssertionResult returns_to(pid_t pid, const Usage& before,
                                      Clock::time_point deadline) {
  Usage after;
  if (wait_until(
          [&] {
            after = usage_of(pid);
            return after == before;
          },
          deadline)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "before: " << describe(before) << "; after: " << describe(after);
}

// What a browser got before its connection ended, and how it ended.
struct Ending {
  std::string bytes;
  bool reset = false;   // ended by a reset
  bool closed = false;  // ended by an orderly close
};

Ending read_to_end(int fd, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  Ending ending;
  std::vector<char> buffer(65536);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ending;
    pollfd browser{fd, POLLIN, 0};
    if (poll(&browser, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ending.reset = errno == ECONNRESET;
      return ending;
    }
    if (n == 0) {
      ending.closed = true;
      return ending;
    }
    ending.bytes.append(buffer.data(), static_cast<size_t>(n));
  }
}

std::string head_of(const std::string& answer) {
  const size_t end = answer.find("\n\n");
  return end == std::string::npos ? answer : answer.substr(0, end + 2);
}
std::string body_of(const std::string& answer) {
  const size_t end = answer.find("\n\n");
  return end == std::string::npos ? "" : answer.substr(end + 2);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

int open_request(int port, const std::string& target) {
  const int fd = connect_tcp(port);
  if (fd >= 0) send_all(fd, "GET " + target + " HTTP/1.0\r\n\r\n");
  return fd;
}

// A browser that asks for target and then reads nothing, with a receive
// buffer small enough that murkgate's sends to it soon stop.
int open_request_read_nothing(int port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return -1;
  }
  send_all(fd, "GET " + target + " HTTP/1.0\r\n\r\n");
  return fd;
}

// Reads one node message (the identification bytes, when they come, stick to
// its first line) up to its EndMessage line; "" when the peer ended first.
std::string read_node_message(int fd) {
  const std::string message = recv_until(fd, "EndMessage\n", 10s);
  return message.find("EndMessage\n") == std::string::npos ? "" : message;
}

// A node that answers the opening exchange and then holds every ClientGet
// without a byte of answer until murkgate closes the connection.
class SilentNode {
 public:
  SilentNode()
      : peer_([this](int fd, int) {
          const std::string message = read_node_message(fd);
          if (message.find("ClientHello\n") != std::string::npos) {
            send_all(fd, node_hello("silent"));
            return;
          }
          ++gets_;
          recv_until_close(fd, 120s);
          ++ended_;
        }) {}
  int port() const { return peer_.port(); }
  int gets() const { return gets_.load(); }
  int ended() const { return ended_.load(); }

 private:
  std::atomic<int> gets_{0};
  std::atomic<int> ended_{0};
  ScriptedPeer peer_;
};

// Passes every exchange between murkgate and a real node, except the first
// ClientGet of a block (a CHK key), which gets RouteNotFound.
class FailOnceNode {
 public:
  explicit FailOnceNode(int node_port)
      : node_port_(node_port), peer_([this](int fd, int) { serve(fd); }) {}
  int port() const { return peer_.port(); }
  int failed() const { return failed_.load(); }

 private:
  void serve(int fd) {
    const std::string message = read_node_message(fd);
    if (message.find("URI=CHK@") != std::string::npos && !failed_.exchange(1)) {
      send_all(fd, "RouteNotFound\nReason=failing once\nEndMessage\n");
      return;
    }
    const int node = connect_tcp(node_port_);
    if (node < 0 || !send_all(node, message)) {
      if (node >= 0) close(node);
      return;
    }
    std::vector<char> buffer(65536);
    pollfd sides[2] = {{fd, POLLIN, 0}, {node, POLLIN, 0}};
    while (poll(sides, 2, 10000) > 0) {
      const int from = (sides[0].revents != 0) ? fd : node;
      const int to = from == fd ? node : fd;
      const ssize_t n = recv(from, buffer.data(), buffer.size(), 0);
      if (n <= 0 || !send_all(to, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
        break;
      }
    }
    close(node);
  }

  int node_port_;
  std::atomic<int> failed_{0};
  ScriptedPeer peer_;
};

// Inserts bytes at key as a split file with murkput.
void put_split(const TempDir& dir, int node_port, const std::string& key,
               const std::string& bytes) {
  const std::string path = dir.file("split.bin");
  write_file(path, bytes);
  std::string out, err;
  ASSERT_EQ(0, run_murkput({"-n", "127.0.0.1", "-p", std::to_string(node_port), "-s", key,
                            path},
                           &out, &err))
      << out << err;
}

// A gateway that has come up and answered one request, so that what it
// starts lazily is already there when its usage is read.
RunningGateway started_gateway(const TempDir& dir, int node_port, const std::string& rc,
                               const std::vector<std::string>& args = {}) {
  RunningGateway gate = start_murkgate(dir, node_port, rc, args);
  EXPECT_TRUE(gate.process && wait_for_port(gate.port, 20s));
  EXPECT_FALSE(http_exchange(gate.port, "GET http://murk/ HTTP/1.0\r\n\r\n").empty());
  return gate;
}

// The usage once the connections murkgate serves have all ended and their
// threads have stopped waiting for the next: what it holds with nothing to
// do (unchanged for 300 ms past a kept thread's wait).
Usage idle_usage(const RunningGateway& gate) {
  Usage usage = usage_of(gate.process->pid());
  auto since = Clock::now();
  wait_until(
      [&] {
        const Usage now = usage_of(gate.process->pid());
        if (!(now == usage)) {
          usage = now;
          since = Clock::now();
        }
        return Clock::now() - since >= kept_thread_idle + 300ms;
      },
      Clock::now() + 5s);
  return usage;
}

TEST(NodeDeadlines, ASilentNodeFreesEveryRequestAtItsDeadline) {
  SilentNode node;
  TempDir dir;
  RunningGateway gate = started_gateway(dir, node.port(), "node-reply-timeout 1\n");
  ASSERT_TRUE(gate.process);
  const Usage before = idle_usage(gate);

  constexpr int browsers = 20;
  std::vector<int> fds;
  const auto sent = Clock::now();
  for (int i = 0; i < browsers; ++i) {
    fds.push_back(open_request(gate.port, "http://murk/KSK@silent-" + std::to_string(i)));
  }
  ASSERT_TRUE(wait_until([&] { return node.gets() == browsers; }, Clock::now() + 5s));
  EXPECT_GE(usage_of(gate.process->pid()).threads, before.threads + browsers);
  // Half the browsers give up; the others wait for the deadline's page.
  for (int i = 0; i < browsers / 2; ++i) close(fds[static_cast<size_t>(i)]);
  std::string named = ":";
  named += std::to_string(node.port());
  named += " did not answer within 1 seconds";
  for (int i = browsers / 2; i < browsers; ++i) {
    const Ending ending = read_to_end(fds[static_cast<size_t>(i)], 5s);
    close(fds[static_cast<size_t>(i)]);
    EXPECT_EQ(0u, ending.bytes.find("HTTP/1.0 504 Gateway Timeout\nConnection: close\n"))
        << ending.bytes;
    EXPECT_NE(std::string::npos, ending.bytes.find(named)) << ending.bytes;
    EXPECT_TRUE(ending.closed);
  }
  EXPECT_TRUE(returns_to(gate.process->pid(), before, sent + 2s + kept_thread_idle));
  EXPECT_TRUE(wait_until([&] { return node.ended() == browsers; }, Clock::now() + ending_soon));
}

TEST(NodeDeadlines, ABrowserLeavingWhileTheNodeIsSilentIsFreedAtOnce) {
  SilentNode node;
  TempDir dir;
  // The default deadlines: nothing here waits for them.
  RunningGateway gate = started_gateway(dir, node.port(), "");
  ASSERT_TRUE(gate.process);
  const Usage before = idle_usage(gate);

  constexpr int browsers = 10;
  std::vector<int> fds;
  for (int i = 0; i < browsers; ++i) {
    fds.push_back(open_request(gate.port, "http://murk/KSK@left-" + std::to_string(i)));
  }
  ASSERT_TRUE(wait_until([&] { return node.gets() == browsers; }, Clock::now() + 5s));
  for (const int fd : fds) close(fd);
  EXPECT_TRUE(returns_to(gate.process->pid(), before, Clock::now() + ending_soon));
  EXPECT_TRUE(wait_until([&] { return node.ended() == browsers; }, Clock::now() + ending_soon));
}

TEST(NodeDeadlines, ANodeThatStopsMidReplyEndsTheBodyWithAReset) {
  // DataFound for 10000 bytes, the first 1000, then nothing.
  ScriptedPeer node([](int fd, int) {
    const std::string message = read_node_message(fd);
    if (message.find("ClientHello\n") != std::string::npos) {
      send_all(fd, node_hello("stalling"));
      return;
    }
    send_all(fd, "DataFound\nDataLength=" + hex(10000) + "\nEndMessage\nDataChunk\nLength=" +
                     hex(1000) + "\nData\n" + file_bytes(1000));
    recv_until_close(fd, 30s);
  });
  TempDir dir;
  RunningGateway gate = started_gateway(dir, node.port(), "node-idle-timeout 1\n");
  ASSERT_TRUE(gate.process);
  const Usage before = idle_usage(gate);
  const int fd = open_request(gate.port, "http://murk/KSK@stalls");
  const Ending ending = read_to_end(fd, 5s);
  close(fd);
  EXPECT_EQ("HTTP/1.0 200 OK\nConnection: close\nContent-Length: 10000\n\n" + file_bytes(1000),
            ending.bytes);
  EXPECT_TRUE(ending.reset);
  EXPECT_TRUE(returns_to(gate.process->pid(), before, Clock::now() + ending_soon));
}

TEST(HeaderDeadline, BrowsersThatNeverFinishTheirRequestAreClosedWithoutAPage) {
  SilentNode node;
  TempDir dir;
  RunningGateway gate = started_gateway(dir, node.port(), "header-timeout 1\n");
  ASSERT_TRUE(gate.process);
  const Usage before = idle_usage(gate);

  // Nothing at all; a request ending in a lone CR; a header line trickling
  // in a byte every 200 ms for longer than the deadline.
  const int silent = connect_tcp(gate.port);
  const int lone_cr = connect_tcp(gate.port);
  send_all(lone_cr, "GET http://murk/ HTTP/1.0\r\n\r");
  const int trickle = connect_tcp(gate.port);
  std::atomic<bool> trickling{true};
  std::thread sender([&] {
    send_all(trickle, "GET http://murk/ HTTP/1.0\r\nX-Slow: ");
    for (int i = 0; i < 50 && trickling; ++i) {
      if (send(trickle, "a", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(200ms);
    }
  });
  for (const int fd : {silent, lone_cr, trickle}) {
    const Ending ending = read_to_end(fd, 5s);
    EXPECT_EQ("", ending.bytes);
    EXPECT_TRUE(ending.closed || ending.reset);
  }
  trickling = false;
  sender.join();
  for (const int fd : {silent, lone_cr, trickle}) close(fd);

  // A request that is slow but complete within the deadline is served.
  const int slow = connect_tcp(gate.port);
  send_all(slow, "GET http://murk/ HTTP/1.0\r\n");
  std::this_thread::sleep_for(300ms);
  send_all(slow, "\r\n");
  EXPECT_EQ(0u, read_to_end(slow, 5s).bytes.find("HTTP/1.0 200 OK\n"));
  close(slow);

  EXPECT_TRUE(returns_to(gate.process->pid(), before, Clock::now() + ending_soon));
}

// murkgate started by a shell that first sets its descriptor limits.
RunningGateway start_limited_gateway(const TempDir& dir, int node_port, const std::string& rc,
                                     int soft, int hard) {
  RunningGateway gate;
  gate.dir = dir.path();
  const std::string binary = dir.file("murkgate");
  copy_file(build_dir() + "/murkgate", binary);
  chmod(binary.c_str(), 0755);
  copy_file(build_dir() + "/gateway.html", dir.file("gateway.html"));
  write_file(dir.file(".murkgaterc"), rc);
  // The soft limit first: a hard one below it would be refused.
  const std::string limits = "ulimit -S -n " + std::to_string(soft) + " && ulimit -H -n " +
                             std::to_string(hard) + " && exec \"$0\" \"$@\"";
  gate.process = start_listening(
      [&](int port) {
        return std::vector<std::string>{"/bin/sh", "-c", limits, binary, "-b",
                                        std::to_string(port), "-p", std::to_string(node_port)};
      },
      dir.path(), &gate.port);
  EXPECT_TRUE(gate.process && wait_for_port(gate.port, 20s));
  EXPECT_FALSE(http_exchange(gate.port, "GET http://murk/ HTTP/1.0\r\n\r\n").empty());
  return gate;
}

// The soft limit of murkgate's open files, from /proc.
std::string open_files_limits(pid_t pid) {
  const std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
  const size_t at = limits.find("Max open files");
  if (at == std::string::npos) return "";
  return limits.substr(at, limits.find('\n', at) - at);
}

// Holds idle browsers until murkgate has a thread for each, then checks the
// one over the cap gets the busy page, and that a fresh browser is served
// once the others left.
void expect_cap(const RunningGateway& gate, int cap) {
  const Usage before = idle_usage(gate);
  std::vector<int> idle;
  for (int i = 0; i < cap; ++i) idle.push_back(connect_tcp(gate.port));
  ASSERT_TRUE(wait_until([&] { return usage_of(gate.process->pid()).threads == before.threads + cap; },
                         Clock::now() + 5s))
      << describe(usage_of(gate.process->pid()));
  // Several over the cap at once: each gets the page, the log one line.
  for (int i = 0; i < 4; ++i) {
    const int over = open_request(gate.port, "http://murk/");
    const Ending ending = read_to_end(over, 5s);
    close(over);
    EXPECT_EQ(0u, ending.bytes.find("HTTP/1.0 503 Too many connections\n")) << ending.bytes;
    EXPECT_NE(std::string::npos,
              ending.bytes.find("serving " + std::to_string(cap) + " connections"));
  }
  EXPECT_TRUE(gate.process->wait_for_output("the most allowed: refused", 5s));
  EXPECT_LE(count_of(gate.process->output(), "the most allowed: refused"), 2u);
  for (const int fd : idle) close(fd);
  ASSERT_TRUE(wait_until([&] { return usage_of(gate.process->pid()) == before; },
                         Clock::now() + 2s + kept_thread_idle));
  EXPECT_EQ(0u, http_exchange(gate.port, "GET http://murk/ HTTP/1.0\r\n\r\n").find(
                    "HTTP/1.0 200 OK\n"));
}

TEST(ConnectionCap, TheDescriptorLimitIsRaisedAndCapsBrowsersWithABusyPage) {
  SilentNode node;
  TempDir dir;
  // 120 - 32 reserved - 32 block threads = 56 descriptors: 56 idle browsers,
  // each holding its socket alone.
  RunningGateway gate = start_limited_gateway(dir, node.port(), "", 80, 120);
  ASSERT_TRUE(gate.process);
  const std::string limits = open_files_limits(gate.process->pid());
  EXPECT_NE(std::string::npos, limits.find(" 120 ")) << limits;
  EXPECT_EQ(std::string::npos, limits.find(" 80 ")) << limits;
  expect_cap(gate, 56);
}

TEST(ConnectionCap, MaxConnectionsLowersTheCap) {
  SilentNode node;
  TempDir dir;
  RunningGateway gate = started_gateway(dir, node.port(), "max-connections 3\n");
  ASSERT_TRUE(gate.process);
  expect_cap(gate, 3);
}

class HonestEndings : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = start_murknode(dir_);
    ASSERT_TRUE(node_.process) << "murknode did not start";
  }
  void TearDown() override {
    if (HasFailure()) {
      if (gate_.process) std::fprintf(stderr, "%s\n", gate_.process->describe().c_str());
      if (node_.process) std::fprintf(stderr, "%s\n", node_.process->describe().c_str());
    }
  }
  TempDir dir_;
  RunningNode node_;
  RunningGateway gate_;
};

// A node killed while a key's body is on its way, whole or as a split file:
// the browser's download ends with a reset, never with a close that would
// pass the cut body off as complete.
TEST_F(HonestEndings, ANodeKilledMidDownloadEndsItWithAReset) {
  struct Case {
    const char* key;
    size_t size;
    bool split;          // inserted as a split file
    size_t first_bytes;  // read before the node dies
    bool bare_head;      // no header lines after Content-Length
  };
  const Case cases[] = {
      // More than the sockets between the node and the browser hold, so the
      // node is still sending when it dies.
      {"KSK@killed-single", 32 << 20, false, 100000, true},
      // Served slowly, one block fetch at a time, so the browser sees a block
      // before the node dies.
      {"KSK@killed-split", 6 * 262144 + 500, true, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string data = file_bytes(c.size);
    // The node of the case before has been killed: each has one of its own.
    if (&c != cases) node_ = start_murknode(dir_, {}, dir_.file(std::string(c.key) + "-store"));
    ASSERT_TRUE(node_.process);
    std::vector<std::string> args;
    if (c.split) {
      put_split(dir_, node_.port, c.key, data);
      node_.process->stop();
      // The same store, served slowly.
      node_ = start_murknode(dir_, {"--delay-ms", "300"}, node_.store);
      ASSERT_TRUE(node_.process);
      args = {"-o", "1"};
    } else {
      ASSERT_EQ(0u, mwp_put(node_.port, c.key, "", data).find("Success\n"));
    }
    gate_ = started_gateway(dir_, node_.port, "", args);
    const int fd = open_request(gate_.port, std::string("http://murk/") + c.key);
    const std::string first = recv_exactly(fd, c.first_bytes, 20s);
    const std::string head = "HTTP/1.0 200 OK\nConnection: close\nContent-Length: " +
                             std::to_string(data.size()) + "\n";
    if (c.bare_head) {
      EXPECT_EQ(head + "\n", head_of(first));
    } else {
      EXPECT_EQ(0u, first.find(head)) << head_of(first);
    }
    node_.process->signal(SIGKILL);
    node_.process->wait(5s);
    const Ending ending = read_to_end(fd, 20s);
    close(fd);
    const std::string body = body_of(first + ending.bytes);
    EXPECT_LT(body.size(), data.size());
    EXPECT_TRUE(data.compare(0, body.size(), body) == 0);
    EXPECT_TRUE(ending.reset) << "closed: " << ending.closed << ", " << body.size() << " bytes";
  }
}

TEST_F(HonestEndings, ABrowserLeavingASplitFileEndsItsBlockFetchesAtOnce) {
  const std::string data = file_bytes(6 * 262144);
  put_split(dir_, node_.port, "KSK@left-split", data);
  node_.process->stop();
  // The manifest comes at once, every block only after a minute.
  node_ = start_murknode(dir_, {"--delay-ms", "60000", "--delay-keys", "CHK@"}, node_.store);
  ASSERT_TRUE(node_.process);
  gate_ = started_gateway(dir_, node_.port, "");
  const Usage before = idle_usage(gate_);
  const int fd = open_request(gate_.port, "http://murk/KSK@left-split");
  EXPECT_EQ(0u, recv_line(fd, 10s).find("HTTP/1.0 200 OK"));
  // The connection thread and one thread and node connection per block.
  ASSERT_TRUE(wait_until(
      [&] { return usage_of(gate_.process->pid()).threads >= before.threads + 1 + 6; },
      Clock::now() + 5s))
      << describe(usage_of(gate_.process->pid()));
  close(fd);
  EXPECT_TRUE(returns_to(gate_.process->pid(), before, Clock::now() + ending_soon));
}

// A browser that stops reading a large key: the send that it holds up ends
// at the node idle deadline, and the download ends as a broken one.
TEST_F(HonestEndings, ABrowserThatStopsReadingAKeyIsEndedAtTheIdleDeadline) {
  const std::string data = file_bytes(32 << 20);
  ASSERT_EQ(0u, mwp_put(node_.port, "KSK@unread", "", data).find("Success\n"));
  gate_ = started_gateway(dir_, node_.port, "node-idle-timeout 1\n");
  const Usage before = idle_usage(gate_);
  const int fd = open_request_read_nothing(gate_.port, "http://murk/KSK@unread");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_until([&] { return usage_of(gate_.process->pid()).threads > before.threads; },
                         Clock::now() + 5s));
  EXPECT_TRUE(returns_to(gate_.process->pid(), before, Clock::now() + 15s));
  EXPECT_TRUE(gate_.process->wait_for_output("Body of KSK@unread cut short", 1s));
  const Ending ending = read_to_end(fd, 5s);
  close(fd);
  EXPECT_LT(body_of(ending.bytes).size(), data.size());
  EXPECT_TRUE(ending.reset);
}

TEST_F(HonestEndings, ABlockFailingOnceIsFetchedAgainOnlyWithRetries) {
  const std::string data = file_bytes(4 * 262144 + 1000);
  put_split(dir_, node_.port, "KSK@fails-once", data);
  for (const bool retries : {false, true}) {
    SCOPED_TRACE(retries ? "block-retries 2" : "no retries");
    FailOnceNode proxy(node_.port);
    TempDir gate_dir;
    gate_ = started_gateway(gate_dir, proxy.port(), retries ? "block-retries 2\n" : "");
    const int fd = open_request(gate_.port, "http://murk/KSK@fails-once");
    const Ending ending = read_to_end(fd, 30s);
    close(fd);
    EXPECT_EQ(1, proxy.failed());
    EXPECT_EQ(0u, ending.bytes.find("HTTP/1.0 200 OK\nConnection: close\nContent-Length: " +
                                    std::to_string(data.size()) + "\n"));
    const std::string body = body_of(ending.bytes);
    if (retries) {
      EXPECT_TRUE(body == data) << body.size() << " bytes";
      EXPECT_TRUE(ending.closed);
      EXPECT_TRUE(gate_.process->wait_for_output("failed: fetching it again (1 of 2)", 5s));
      EXPECT_EQ(1u, count_of(gate_.process->output(), "fetching it again"));
    } else {
      EXPECT_LT(body.size(), data.size());
      EXPECT_TRUE(ending.reset);
      EXPECT_EQ(0u, count_of(gate_.process->output(), "fetching it again"));
    }
    gate_.process->stop();
  }
}

TEST_F(HonestEndings, ANodeThatIsDownGetsTheFailurePageOnlyWithTheDirective) {
  ASSERT_EQ(0u, mwp_put(node_.port, "KSK@up", "", "up").find("Success\n"));
  TempDir plain_dir;
  RunningGateway plain = started_gateway(plain_dir, node_.port, "");
  gate_ = started_gateway(dir_, node_.port, "failure-pages\n");
  // A key the node lacks keeps the 404 page, with the directive too.
  EXPECT_EQ(not_found_page, http_exchange(gate_.port, "GET http://murk/KSK@no HTTP/1.0\r\n\r\n"));
  node_.process->stop();
  EXPECT_EQ(not_found_page, http_exchange(plain.port, "GET http://murk/KSK@up HTTP/1.0\r\n\r\n"));
  const std::string page = http_exchange(gate_.port, "GET http://murk/KSK@up HTTP/1.0\r\n\r\n");
  EXPECT_EQ(0u, page.find("HTTP/1.0 502 Bad Gateway\nConnection: close\nContent-Type: text/html\n"))
      << page;
  EXPECT_NE(std::string::npos,
            page.find(":" + std::to_string(node_.port) + " is not answering</h3>"))
      << page;
  EXPECT_TRUE(gate_.process->wait_for_output("502: the node at", 5s));
}

TEST(ServerDeadline, ASilentServerGetsTheTimeoutPageOrAResetOnceItsAnswerBegan) {
  // One origin says nothing; the other sends a head and part of its body.
  relay_test::Origin silent([](int fd, const std::string&) { recv_until_close(fd, 30s); });
  relay_test::Origin stalled([](int fd, const std::string&) {
    send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
    recv_until_close(fd, 30s);
  });
  TempDir dir;
  relay_test::Relay relay = relay_test::start_relay(dir, "server-idle-timeout 1\n");
  auto url = [](const relay_test::Origin& origin) {
    return "http://" + relay_test::origin_host + ":" + std::to_string(origin.port()) + "/";
  };
  const int quiet = open_request(relay.port(), url(silent));
  const Ending page = read_to_end(quiet, 5s);
  close(quiet);
  EXPECT_EQ(0u, page.bytes.find("HTTP/1.0 504 Gateway Timeout\n")) << page.bytes;
  EXPECT_NE(std::string::npos, page.bytes.find("Internet Quellspire: Server timed out"));
  EXPECT_NE(std::string::npos, page.bytes.find("' sent nothing for 1 seconds."));

  const int cut = open_request(relay.port(), url(stalled));
  const Ending ending = read_to_end(cut, 5s);
  close(cut);
  EXPECT_EQ(0u, ending.bytes.find("HTTP/1.0 200 OK\r\n")) << ending.bytes;
  EXPECT_LT(ending.bytes.size(), 100000u);
  EXPECT_TRUE(ending.reset);
}

// A browser that stops reading while the server still sends: neither side
// moves a byte, so the idle deadline ends the connection (with a reset: the
// answer had begun) and frees what it held, the server's socket too.
TEST(ServerDeadline, ABrowserThatStopsReadingIsEndedAtTheIdleDeadline) {
  std::atomic<bool> server_stopped{false};
  relay_test::Origin endless([&](int fd, const std::string&) {
    // Should murkgate hold on, the test fails instead of hanging here.
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    send_all(fd, "HTTP/1.0 200 OK\r\n\r\n");
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 256 && send_all(fd, piece); ++i) {
    }
    server_stopped = true;
  });
  TempDir dir;
  relay_test::Relay relay = relay_test::start_relay(dir, "server-idle-timeout 1\n");
  const Usage before = idle_usage(relay.gateway);
  const int browser = open_request_read_nothing(
      relay.port(),
      "http://" + relay_test::origin_host + ":" + std::to_string(endless.port()) + "/");
  ASSERT_GE(browser, 0);
  EXPECT_TRUE(wait_until([&] { return server_stopped.load(); }, Clock::now() + 9s));
  EXPECT_TRUE(returns_to(relay.gateway.process->pid(), before, Clock::now() + 8s));
  EXPECT_TRUE(relay.gateway.process->wait_for_output(" for 1 seconds", 1s));
  close(browser);
}

}  // namespace
