// Test support: loopback sockets, raw HTTP exchanges and a scripted peer that
// plays a server (the node, a web server, a SOCKS server) on a loopback
// listener, one connection per thread.
#ifndef MURK_TESTS_SUPPORT_NET_H
#define MURK_TESTS_SUPPORT_NET_H

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace murk_test {

using namespace std::chrono_literals;

// Hosts are IPv4 or IPv6 address text ("127.0.0.2", "::1").

// A port that was free on host a moment ago, outside the range the kernel
// hands out on its own.
int free_port(const std::string& host = "127.0.0.1");
// Whether port can be bound on host now.
bool can_bind(const std::string& host, int port);
// Connects with a deadline until something listens. True when it does.
bool wait_for_port(int port, std::chrono::milliseconds timeout,
                   const std::string& host = "127.0.0.1");
// Whether process pid holds a socket listening on TCP port (any address),
// from /proc.
bool listens_on(int pid, int port);
// A connected socket, or -1.
int connect_tcp(int port, const std::string& host = "127.0.0.1");
// A socket listening on host at port (0: one the kernel picks), or -1 when
// the port is taken or host is no address here. An IPv6 listener takes IPv6
// alone. backlog 0 with one connection waiting makes the kernel drop every
// further connection request unanswered.
int listen_on(const std::string& host, int port, int backlog);
// The port a socket is bound to (0 when it is not).
int port_of(int fd);
bool send_all(int fd, std::string_view data);
// Reads until the peer closes or the timeout passes.
std::string recv_until_close(int fd, std::chrono::milliseconds timeout = 10s);
// Reads exactly n bytes (fewer when the peer closes or time runs out).
std::string recv_exactly(int fd, size_t n, std::chrono::milliseconds timeout = 10s);
// Reads one line ending in "\n" (the "\n" kept).
std::string recv_line(int fd, std::chrono::milliseconds timeout = 10s);
// Reads in whole pieces until end has come (or the peer closes, or time runs
// out); what follows end in the last piece is kept too.
std::string recv_until(int fd, std::string_view end, std::chrono::milliseconds timeout = 10s);

// Buffered reads from a socket, for streams too large to hold twice (a
// benchmark's keys): lines, and byte counts taken into memory or skipped.
// Each read waits as long as the socket lets it.
class SocketReader {
 public:
  explicit SocketReader(int fd, size_t buffer_bytes = 1 << 16);
  // One line without its "\n"; false when the stream ends first.
  bool line(std::string* text);
  // The next n bytes, copied to into (null: skipped); false when the stream
  // ends first.
  bool take(size_t n, char* into);
  // Reads to the end; returns how many bytes came.
  size_t drain();

 private:
  bool fill();  // reads more once the buffer is used up
  int fd_;
  std::vector<char> buffer_;
  size_t at_ = 0;
  size_t end_ = 0;
};

// Connects, sends request, reads the whole answer until the server closes.
std::string http_exchange(int port, std::string_view request,
                          std::chrono::milliseconds timeout = 10s,
                          const std::string& host = "127.0.0.1");

// A listener on host:port that never answers: its one-place queue is held by
// a connection nobody accepts, so the kernel drops every further connection
// request unanswered, as a route that loses everything would. ready() is
// false when it could not be set up (the port taken, no such address here).
class SilentListener {
 public:
  explicit SilentListener(const std::string& host, int port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool ready() const { return ready_; }
  int port() const;

 private:
  const int listener_;
  int filler_ = -1;  // the connection that fills the queue
  bool ready_ = false;
};

// Runs call(fd) on a thread that writes into one end of a socket pair and
// closes it, while the caller reads the other end to the close, so answers
// larger than the pair's buffer cannot stall. The call's int result goes to
// *result when asked for.
template <class Call>
std::string answer_of(Call call, int* result = nullptr) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "socketpair failed";
  int value = 0;
  std::thread writer([&] {
    value = call(pair[0]);
    close(pair[0]);
  });
  std::string bytes = recv_until_close(pair[1]);
  writer.join();
  close(pair[1]);
  if (result != nullptr) *result = value;
  return bytes;
}

// Listens on host:port (port 0: one the kernel picks) and runs
// handler(fd, index) for every connection it accepts, closing fd afterwards:
// on a thread of its own per connection, or in turn on the listener's thread
// (for a client that makes one connection at a time and is served many
// times a second, as a fuzz target's, where a thread each would cost more
// than the exchange). The destructor stops accepting and waits for the
// handlers still running. When it cannot listen (the port taken, no such
// address here), listening() is false and port() 0.
class ScriptedPeer {
 public:
  using Handler = std::function<void(int fd, int connection_index)>;
  enum class Serving { thread_each, in_turn };
  explicit ScriptedPeer(Handler handler, const std::string& host = "127.0.0.1",
                        int port = 0, Serving serving = Serving::thread_each);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  bool listening() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Connections accepted whose handler has not yet returned and closed fd.
  int active() const { return active_.load(); }
  // No connection is being served or waits to be accepted: a client that
  // has made its last connection finds here that the peer is done with it.
  bool idle() const;

 private:
  void accept_loop();
  void serve(int fd, int index);
  void count_out();  // one connection fewer is active
  Handler handler_;
  Serving serving_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> active_{0};
  // The handlers run on detached threads, so a peer that serves millions of
  // connections (a fuzz target's) keeps no thread per connection; the last
  // thing each does is to count itself out under this mutex.
  std::mutex ended_mutex_;
  std::condition_variable ended_;
  std::thread acceptor_;
};

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_NET_H
