// The relay end to end: murkgate between a raw-HTTP browser and origin
// servers on 127.0.0.2. Requests, rebuilt header blocks, bodies, tunnels,
// the relay's own replies and the request log.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/relay_support.h"
#include "tests/support/relay_pages.h"

namespace {

using namespace std::chrono_literals;
using relay_test::Origin;
using relay_test::origin_host;

using murk_test::logotype;

std::string url(const Origin& origin, const std::string& path) {
  return "http://" + origin_host + ":" + std::to_string(origin.port()) + path;
}

class RelayTest : public ::testing::Test {
 protected:
  void start(const std::string& rc = "") { relay_ = relay_test::start_relay(dir_, rc); }
  void TearDown() override {
    if (HasFailure() && relay_.gateway.process) {
      std::fprintf(stderr, "%s\n", relay_.gateway.process->describe().c_str());
    }
  }
  murk_test::TempDir dir_;
  relay_test::Relay relay_;
};

TEST_F(RelayTest, InvalidRequestsGetTheBadRequestReply) {
  start();
  const std::string reply = "HTTP/1.0 400 Invalid header received from browser\n\n";
  for (const char* request : {"GET http://host HTTP/1.0\r\n\r\n",
                              "PUT http://127.0.0.2/ HTTP/1.0\r\n\r\n",
                              "GET http://127.0.0.2/\r\n\r\n", "\r\nGET / HTTP/1.0\r\n\r\n",
                              "CONNECT : HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(reply, relay_.exchange(request));
  }
  // A browser that closes before its first line ends.
  const int fd = murk_test::connect_tcp(relay_.port());
  ASSERT_GE(fd, 0);
  murk_test::send_all(fd, "GET http://127.0.0.2/ HT");
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(reply, murk_test::recv_until_close(fd));
  close(fd);

  // One that closes inside its header block gets nothing, and the log says so.
  const int half = murk_test::connect_tcp(relay_.port());
  ASSERT_GE(half, 0);
  murk_test::send_all(half, "GET http://127.0.0.2/ HTTP/1.0\r\nHost: x\r\n");
  shutdown(half, SHUT_WR);
  EXPECT_EQ("", murk_test::recv_until_close(half));
  close(half);
  EXPECT_TRUE(relay_.gateway.process->wait_for_output("murkgate: read from client failed: ", 5s));
}

TEST_F(RelayTest, HeaderBlockBeyondOneMebibyteIsRefused) {
  Origin origin([](int, const std::string&) {});
  start();
  // Exactly one byte more than the bound, and no blank line: the relay reads
  // it all, so it closes without unread bytes that would reset the reply.
  std::string request = "GET " + url(origin, "/") + " HTTP/1.0\r\n";
  const std::string filler = "X-Filler: " + std::string(100, 'a') + "\r\n";
  while (request.size() + filler.size() <= (1u << 20)) request += filler;
  request += std::string((1u << 20) + 1 - request.size(), 'b');
  EXPECT_EQ("HTTP/1.0 400 Invalid header received from browser\n\n",
            relay_.exchange(request));
  EXPECT_TRUE(origin.requests().empty());
}

TEST_F(RelayTest, EndlessResponseHeaderEndsThatConnectionOnly) {
  std::atomic<int> outcome{0};  // 1: the relay closed, 2: it sent something
  Origin origin([&outcome](int fd, const std::string&) {
    std::string header = "HTTP/1.0 200 OK\r\n";
    while (header.size() <= (1u << 20) + 4096) header += "X-More: " + std::string(90, 'm') + "\r\n";
    murk_test::send_all(fd, header);
    // The relay gives up and closes; the server sees the end of its stream.
    outcome = murk_test::recv_until_close(fd, 10s).empty() ? 1 : 2;
  });
  start();
  const int fd = murk_test::connect_tcp(relay_.port());
  ASSERT_GE(fd, 0);
  murk_test::send_all(fd, "GET " + url(origin, "/") + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ("", murk_test::recv_until_close(fd));
  // Closed by the relay, not a timeout of the wait.
  char byte;
  EXPECT_EQ(0, recv(fd, &byte, 1, MSG_DONTWAIT));
  close(fd);
  // The relay still serves the next browser.
  EXPECT_EQ("HTTP/1.0 400 Invalid header received from browser\n\n",
            relay_.exchange("BAD\r\n\r\n"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (outcome == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(1, outcome);
}

// A line costs its place in the list besides its bytes: a block of a few
// bytes per line, far below the byte bound, must still be cut off, on either
// side. 16385 lines here, so the relay has read every byte when it gives up.
TEST_F(RelayTest, HeaderBlockOfCountlessShortLinesIsRefused) {
  std::string lines;
  for (int i = 0; i < 16384; ++i) lines += "a\n";
  std::atomic<int> outcome{0};  // 1: the relay closed, 2: it sent something
  Origin origin([&lines, &outcome](int fd, const std::string&) {
    murk_test::send_all(fd, "HTTP/1.0 200 OK\r\n" + lines);
    outcome = murk_test::recv_until_close(fd, 10s).empty() ? 1 : 2;
  });
  start();
  EXPECT_EQ("HTTP/1.0 400 Invalid header received from browser\n\n",
            murk_test::http_exchange(relay_.port(),
                                     "GET " + url(origin, "/") + " HTTP/1.0\r\n" + lines, 5s));
  EXPECT_TRUE(origin.requests().empty());

  const int fd = murk_test::connect_tcp(relay_.port());
  ASSERT_GE(fd, 0);
  murk_test::send_all(fd, "GET " + url(origin, "/") + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ("", murk_test::recv_until_close(fd, 5s));
  char byte;
  EXPECT_EQ(0, recv(fd, &byte, 1, MSG_DONTWAIT));
  close(fd);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (outcome == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(1, outcome);
}

TEST_F(RelayTest, GetGoesOutInShortFormWithCrLfAndTheReplyComesBack) {
  // The response header arrives in two reads with bare line feeds, then a
  // body larger than any relay piece.
  std::string body(3 * 1024 * 1024 + 7, '\0');
  std::mt19937 random(7);
  for (char& c : body) c = static_cast<char>(random());
  Origin origin([&body](int fd, const std::string&) {
    murk_test::send_all(fd, "HTTP/1.0 200 OK\nContent-Type: appl");
    std::this_thread::sleep_for(50ms);
    murk_test::send_all(fd, "ication/octet-stream\r\nX-Cut: a\rb\n\n" + body);
  });
  start();
  const std::string answer = relay_.exchange(
      "GET " + url(origin, "/a/b?c=d") + " HTTP/1.0\nHost: x\nAccept: */*\r\n\n");
  EXPECT_EQ(
      "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nX-Cut: a\r\n"
      "Connection: close\r\n\r\n",
      answer.substr(0, answer.find("\r\n\r\n") + 4));
  EXPECT_TRUE(answer.substr(answer.find("\r\n\r\n") + 4) == body)
      << "body of " << answer.size() << " bytes differs";
  ASSERT_EQ(1u, origin.requests().size());
  // The browser's "Host: x" gives way to the authority of the request line.
  EXPECT_EQ("GET /a/b?c=d HTTP/1.0\r\nHost: " + origin_host + ":" +
                std::to_string(origin.port()) + "\r\nAccept: */*\r\nConnection: close\r\n\r\n",
            origin.requests()[0]);
}

TEST_F(RelayTest, PostBodyThatCameWithTheHeadersReachesTheServerWhole) {
  Origin origin([](int fd, const std::string&) {
    murk_test::send_all(fd, "HTTP/1.0 201 Created\r\n\r\ndone");
  });
  start();
  std::string body;
  for (int i = 0; i < 2000; ++i) body += static_cast<char>('a' + i % 26);
  const int fd = murk_test::connect_tcp(relay_.port());
  ASSERT_GE(fd, 0);
  murk_test::send_all(fd, "POST " + url(origin, "/form") +
                              " HTTP/1.0\r\nContent-Length: 2000\r\n\r\n" +
                              body.substr(0, 100));
  std::this_thread::sleep_for(50ms);
  murk_test::send_all(fd, body.substr(100));
  EXPECT_EQ("HTTP/1.0 201 Created\r\nConnection: close\r\n\r\ndone",
            murk_test::recv_until_close(fd));
  close(fd);
  ASSERT_EQ(1u, origin.requests().size());
  EXPECT_EQ("POST /form HTTP/1.0\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n" +
                body,
            origin.requests()[0]);
}

TEST_F(RelayTest, ConnectOpensATunnelAndDropsWhatCameBehindIt) {
  std::atomic<bool> got_ping{false};
  Origin origin(
      [&got_ping](int fd, const std::string&) {
        got_ping = murk_test::recv_exactly(fd, 4) == "ping";
        murk_test::send_all(fd, "pong\r\n\r\nraw");
      },
      false);
  start();
  const int fd = murk_test::connect_tcp(relay_.port());
  ASSERT_GE(fd, 0);
  murk_test::send_all(fd, "CONNECT " + origin_host + ":" + std::to_string(origin.port()) +
                              " HTTP/1.0\r\nHost: x\r\n\r\nDROPPED");
  EXPECT_EQ("HTTP/1.0 200 Connection established\nProxy-Agent: IQ/2.0.2\n\n",
            murk_test::recv_exactly(fd, 59));
  murk_test::send_all(fd, "ping");
  EXPECT_EQ("pong\r\n\r\nraw", murk_test::recv_until_close(fd));
  close(fd);
  EXPECT_TRUE(got_ping);
}

// A TCP urgent byte (sent out of band, as telnet and ftp clients do) is not
// part of the stream: it is skipped, and what follows it still passes, in a
// response body and in a tunnel alike.
TEST_F(RelayTest, UrgentDataDoesNotEndTheRelay) {
  std::atomic<bool> body_started{false};
  Origin web([&body_started](int fd, const std::string&) {
    murk_test::send_all(fd, "HTTP/1.0 200 OK\r\n\r\nabc");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!body_started && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    send(fd, "X", 1, MSG_OOB);
    murk_test::send_all(fd, "def");
  });
  Origin tunnelled(
      [](int fd, const std::string&) {
        murk_test::send_all(fd, murk_test::recv_exactly(fd, 10) == "helloworld" ? "ok" : "no");
      },
      false);
  start();

  const int fd = murk_test::connect_tcp(relay_.port());
  ASSERT_GE(fd, 0);
  murk_test::send_all(fd, "GET " + url(web, "/") + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ("HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nabc", murk_test::recv_exactly(fd, 41));
  body_started = true;
  EXPECT_EQ("def", murk_test::recv_until_close(fd));
  close(fd);

  const int tunnel = murk_test::connect_tcp(relay_.port());
  ASSERT_GE(tunnel, 0);
  murk_test::send_all(tunnel, "CONNECT " + origin_host + ":" +
                                  std::to_string(tunnelled.port()) + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(59u, murk_test::recv_exactly(tunnel, 59).size());
  murk_test::send_all(tunnel, "hello");
  send(tunnel, "X", 1, MSG_OOB);
  murk_test::send_all(tunnel, "world");
  EXPECT_EQ("ok", murk_test::recv_until_close(tunnel));
  close(tunnel);
}

TEST_F(RelayTest, UnknownHostAndRefusedConnectGetTheirPages) {
  start();
  EXPECT_EQ(
      "HTTP/1.0 404 Non-existent domain\nContent-Type: text/html\n\n<html>\n<head>\n"
      "<title>Internet Quellspire: Non-existent domain</title>\n</head>\n"
      "<body bgcolor=\"#f8f8f0\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
      "<h1><center><strong>" + std::string(logotype) +
          "</strong></center></h1>No such domain: no-such-host.invalid\n</body>\n</html>\n",
      relay_.exchange("GET http://no-such-host.invalid:81/x HTTP/1.0\r\n\r\n"));

  const int closed = murk_test::free_port(origin_host);
  const std::string host_port = origin_host + ":" + std::to_string(closed);
  EXPECT_EQ(
      "HTTP/1.0 503 Connect failed\nContent-Type: text/html\n\n<html>\n<head>\n"
      "<title>Internet Quellspire: Connect failed</title>\n</head>\n"
      "<body bgcolor=\"#f8f8f0\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n"
      "<h1><center><strong>" + std::string(logotype) +
          "</strong></center></h1>TCP connection to '" + host_port +
          "' failed: Connection refused.\n<br></body>\n</html>\n",
      relay_.exchange("GET http://" + host_port + "/ HTTP/1.0\r\n\r\n"));
}

TEST_F(RelayTest, RequestLinesGoToTheLogFileWithDebugBitOne) {
  Origin origin([](int fd, const std::string&) {
    murk_test::send_all(fd, "HTTP/1.0 200 OK\r\n\r\nx");
  });
  const std::string log = dir_.file("relay.log");
  start("logfile " + log + "\ndebug 1\n");
  relay_.exchange("GET " + url(origin, "/one?q=%41") + " HTTP/1.0\r\n\r\n");
  relay_.exchange("GET " + url(origin, "/two") + " HTTP/1.0\r\n\r\n");
  const std::string expected = "murkgate: GPC\t" + origin_host + ":" +
                               std::to_string(origin.port()) + "/one?q=A\n" +
                               "murkgate: GPC\t" + origin_host + ":" +
                               std::to_string(origin.port()) + "/two\n";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (murk_test::read_file(log).find(expected) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(std::string::npos, murk_test::read_file(log).find(expected))
      << murk_test::read_file(log);
  // With a log file, relay messages and the banner stay off standard output.
  EXPECT_EQ(std::string::npos, relay_.gateway.process->output().find("GPC"));
}

size_t count_of(const std::string& text, const std::string& part);

TEST_F(RelayTest, DebugBitSixteenCopiesWhatIsSentToTheLog) {
  // The relay copies bytes through its own buffer then, instead of a pipe.
  const std::string body(200000, 'z');
  Origin origin([&body](int fd, const std::string&) {
    murk_test::send_all(fd, "HTTP/1.0 200 OK\r\n\r\n" + body);
  });
  const std::string log = dir_.file("relay.log");
  start("logfile " + log + "\ndebug 16\n");
  // The two port probes of the start get the bad-request reply, copied to the
  // log by their own threads: once both are there, none lands inside the
  // copies below.
  const auto probes = std::chrono::steady_clock::now() + 5s;
  while (count_of(murk_test::read_file(log), "HTTP/1.0 400 ") < 2 &&
         std::chrono::steady_clock::now() < probes) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(relay_.exchange("GET " + url(origin, "/copied") + " HTTP/1.0\r\n\r\n") ==
              "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + body);
  const std::string expected =
      "GET /copied HTTP/1.0\r\nConnection: close\r\n\r\n"
      "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + body;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (murk_test::read_file(log).find(expected) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(std::string::npos, murk_test::read_file(log).find(expected));
}

// One browser waits on a server that answers only when told; a second
// browser's bad request is answered at once with threads, and only after the
// first connection ends with "single-threaded".
void second_browser_waits(RelayTest* test, murk_test::TempDir& dir, relay_test::Relay& relay,
                          bool single) {
  std::atomic<bool> release{false};
  Origin origin([&release](int fd, const std::string&) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!release && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    murk_test::send_all(fd, "HTTP/1.0 200 OK\r\n\r\nslow");
  });
  relay = relay_test::start_relay(dir, single ? "single-threaded no\n" : "");
  const int slow = murk_test::connect_tcp(relay.port());
  murk_test::send_all(slow, "GET " + url(origin, "/") + " HTTP/1.0\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (origin.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(1u, origin.requests().size());

  const int quick = murk_test::connect_tcp(relay.port());
  murk_test::send_all(quick, "BAD\r\n\r\n");
  const std::string early = murk_test::recv_exactly(quick, 1, single ? 300ms : 5s);
  EXPECT_EQ(single, early.empty());
  release = true;
  EXPECT_EQ("HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nslow",
            murk_test::recv_until_close(slow));
  EXPECT_EQ("HTTP/1.0 400 Invalid header received from browser\n\n",
            early + murk_test::recv_until_close(quick));
  close(slow);
  close(quick);
  (void)test;
}

TEST_F(RelayTest, SingleThreadedServesOneConnectionAtATime) {
  second_browser_waits(this, dir_, relay_, true);
}

// The highest descriptor number a process holds, or -1.
int highest_descriptor(pid_t pid) {
  DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (folder == nullptr) return -1;
  int highest = -1;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
  }
  closedir(folder);
  return highest;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Out of descriptors, every accept fails at once: the loop must wait between
// attempts rather than spin, and serve again once a descriptor is free.
TEST_F(RelayTest, AcceptLoopWaitsWhileDescriptorsRunOut) {
  start("debug 2\n");
  const pid_t pid = relay_.gateway.process->pid();
  const int highest = highest_descriptor(pid);
  ASSERT_GE(highest, 0);
  rlimit limit{};
  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, nullptr, &limit));
  rlimit tight = limit;
  tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &tight, nullptr));

  // Idle browsers take the free numbers below the limit (descriptors the
  // program inherited may leave gaps); the rest wait in the listen queue.
  std::vector<int> browsers;
  for (int i = 0; i < 64; ++i) browsers.push_back(murk_test::connect_tcp(relay_.port()));
  const std::string failed = "murkgate: accept failed: ";
  ASSERT_TRUE(relay_.gateway.process->wait_for_output(failed, 5s))
      << relay_.gateway.process->describe();
  const size_t before = count_of(relay_.gateway.process->output(), failed);
  std::this_thread::sleep_for(1s);
  const size_t during = count_of(relay_.gateway.process->output(), failed) - before;
  // A spinning loop fails tens of thousands of times a second.
  EXPECT_LT(during, 100u);

  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &limit, nullptr));
  for (const int fd : browsers) close(fd);
  EXPECT_EQ("HTTP/1.0 400 Invalid header received from browser\n\n",
            relay_.exchange("BAD\r\n\r\n"));
}

TEST_F(RelayTest, ThreadsServeConnectionsSideBySide) {
  second_browser_waits(this, dir_, relay_, false);
}

}  // namespace
