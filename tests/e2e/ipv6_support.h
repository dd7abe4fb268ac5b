// Fixtures of the relay's IPv6 tests: a server on any address, IPv6 or
// IPv4, that records the requests it gets; one on [::1] that never answers;
// and murkgate started with a hosts file of the test's own in the place of
// /etc/hosts, so that a name resolves to what the test says (murkgate runs
// in a mount namespace of its own, which needs root).
#ifndef MURK_TESTS_E2E_IPV6_SUPPORT_H
#define MURK_TESTS_E2E_IPV6_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/relay_support.h"

namespace ipv6_test {

using namespace std::chrono_literals;

// A listening socket on host (IPv4 or IPv6 text) at port (0: one the
// kernel picks), or -1.
inline int listen_on(const std::string& host, int port, int backlog) {
  sockaddr_storage local{};
  socklen_t length = 0;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
  auto* in4 = reinterpret_cast<sockaddr_in*>(&local);
  if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *in6;
  } else if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *in4;
  } else {
    return -1;
  }
  const int fd = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (local.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int port_of(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

// Serves one connection at a time on host:port: reads a request, records
// it, sends answer and closes. listening() is false when the address could
// not be had.
class Server {
 public:
  Server(const std::string& host, int port, std::string answer)
      : answer_(std::move(answer)), fd_(listen_on(host, port, 8)) {
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  bool listening() const { return fd_ >= 0; }
  int port() const { return port_of(fd_); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const std::string request = relay_test::read_request(fd);
      {
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(request);
      }
      murk_test::send_all(fd, answer_);
      close(fd);
    }
  }
  const std::string answer_;
  const int fd_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards requests_
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A server on [::1] that never answers: its one-place queue holds a
// connection nobody accepts, so the kernel drops every further connection
// request, as a route that loses everything would. port() is where.
class SilentServer {
 public:
  SilentServer() : fd_(listen_on("::1", 0, 0)) {
    if (fd_ < 0) return;
    filler_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(static_cast<uint16_t>(port()));
    target.sin6_addr = in6addr_loopback;
    pollfd queued{fd_, POLLIN, 0};
    ready_ = connect(filler_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
             poll(&queued, 1, 5000) == 1;
  }
  ~SilentServer() {
    if (filler_ >= 0) close(filler_);
    if (fd_ >= 0) close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool ready() const { return ready_; }
  int port() const { return port_of(fd_); }

 private:
  const int fd_;
  int filler_ = -1;
  bool ready_ = false;
};

// A CONNECT through the relay; once the tunnel is up, a request through it.
// The whole answer, the tunnel reply included.
inline std::string tunnel(int relay_port, const std::string& host_port) {
  const int fd = murk_test::connect_tcp(relay_port);
  if (fd < 0) return "(no connection)";
  murk_test::send_all(fd, "CONNECT " + host_port + " HTTP/1.0\r\n\r\n");
  std::string answer = murk_test::recv_line(fd, 10s);
  if (answer.find(" 200 ") != std::string::npos) {
    answer += murk_test::recv_line(fd, 10s);  // Proxy-Agent
    answer += murk_test::recv_line(fd, 10s);  // the blank line
    murk_test::send_all(fd, "GET / HTTP/1.0\r\n\r\n");
  }
  answer += murk_test::recv_until_close(fd, 10s);
  close(fd);
  return answer;
}

inline bool has_loopback_ipv6() {
  const int fd = listen_on("::1", 0, 1);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Whether murkgate can be given a hosts file of its own here.
inline bool can_replace_hosts_file() {
  return std::system("/usr/bin/unshare -m -- true >/dev/null 2>&1") == 0;
}

// relay_test::start_relay, with a hosts file of "localhost" and the lines
// of hosts in place of /etc/hosts for murkgate alone.
inline relay_test::Relay start_relay_with_hosts(const murk_test::TempDir& dir,
                                                const std::string& rc,
                                                const std::string& hosts) {
  relay_test::Relay relay;
  relay.node = relay_test::start_scripted_node();
  const std::string binary = dir.file("murkgate");
  murk_test::copy_file(murk_test::build_dir() + "/murkgate", binary);
  chmod(binary.c_str(), 0755);
  murk_test::copy_file(murk_test::build_dir() + "/gateway.html", dir.file("gateway.html"));
  murk_test::copy_file(murk_test::build_dir() + "/murkgate.acl", dir.file("murkgate.acl"));
  murk_test::write_file(dir.file(".murkgaterc"), rc);
  // The node is reached as "localhost".
  murk_test::write_file(dir.file("hosts"), "127.0.0.1 localhost\n" + hosts);
  const std::string node_port = std::to_string(relay.node->port());
  // unshare and sh exec in turn: the process is murkgate's.
  auto argv_for = [&](int port) {
    return std::vector<std::string>{
        "/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
        "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"", "sh", dir.file("hosts"),
        binary, "-b", std::to_string(port), "-p", node_port, "-w", relay_test::block_password};
  };
  relay.gateway.dir = dir.path();
  relay.gateway.process = murk_test::start_listening(argv_for, dir.path(), &relay.gateway.port);
  EXPECT_TRUE(relay.gateway.process && murk_test::wait_for_port(relay.gateway.port, 5s))
      << (relay.gateway.process ? relay.gateway.process->describe() : "not started");
  const std::string switched = relay.exchange("GET http://murk/noblock?" +
                                              relay_test::block_password + " HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(switched.empty());
  return relay;
}

}  // namespace ipv6_test

#endif  // MURK_TESTS_E2E_IPV6_SUPPORT_H
