// Test support: loopback sockets, raw HTTP exchanges and a scripted peer that
// plays a server (the node, a web server) one connection at a time per thread.
#ifndef MURK_TESTS_SUPPORT_NET_H
#define MURK_TESTS_SUPPORT_NET_H

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace murk_test {

using namespace std::chrono_literals;

// A port that was free on host a moment ago, outside the range the kernel
// hands out on its own.
int free_port(const std::string& host = "127.0.0.1");
// Connects with a deadline until something listens. True when it does.
bool wait_for_port(int port, std::chrono::milliseconds timeout,
                   const std::string& host = "127.0.0.1");
// Whether process pid holds a socket listening on TCP port (any address),
// from /proc.
bool listens_on(int pid, int port);
// A connected socket, or -1.
int connect_tcp(int port, const std::string& host = "127.0.0.1");
bool send_all(int fd, std::string_view data);
// Reads until the peer closes or the timeout passes.
std::string recv_until_close(int fd, std::chrono::milliseconds timeout = 10s);
// Reads exactly n bytes (fewer when the peer closes or time runs out).
std::string recv_exactly(int fd, size_t n, std::chrono::milliseconds timeout = 10s);
// Reads one line ending in "\n" (the "\n" kept).
std::string recv_line(int fd, std::chrono::milliseconds timeout = 10s);

// Connects, sends request, reads the whole answer until the server closes.
std::string http_exchange(int port, std::string_view request,
                          std::chrono::milliseconds timeout = 10s,
                          const std::string& host = "127.0.0.1");

// Listens on host:0 and runs handler(fd) on a thread for every connection it
// accepts, closing fd afterwards. Records how many connections came.
class ScriptedPeer {
 public:
  using Handler = std::function<void(int fd, int connection_index)>;
  explicit ScriptedPeer(Handler handler, const std::string& host = "127.0.0.1",
                        int port = 0);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex workers_mutex_;  // guards workers_ only
  std::vector<std::thread> workers_;
};

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_NET_H
