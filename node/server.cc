// murknode's listener. The stop signals are blocked everywhere but in the
// accept loop's ppoll, so connection threads never see EINTR and a signal
// always reaches the loop that acts on it. Finished connection threads are
// joined before each accept.
#include "node/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "node/log.h"
#include "node/protocol.h"
#include "node/wire.h"

namespace murknode {

namespace {

// A client that goes quiet mid-message gives up its thread after this long.
constexpr int receive_timeout_s = 60;
constexpr int listen_backlog = 511;
constexpr int reap_interval_ms = 100;

// Written by the signal handler, read by the accept loop.
std::atomic<int> stop_requested{0};

void on_stop_signal(int) { stop_requested.store(1); }

struct connection {
  node_context* node = nullptr;
  std::mutex fd_mutex;  // guards fd: the thread closes it, a stop shuts it down
  base::unique_fd fd;
  pthread_t thread{};
  // Set by the connection thread as its last act; read by the accept loop.
  std::atomic<bool> done{false};
};

void* connection_main(void* argument) {
  auto* record = static_cast<connection*>(argument);
  serve_connection(*record->node, record->fd.get());
  {
    std::lock_guard<std::mutex> lock(record->fd_mutex);
    record->fd.reset();
  }
  record->done.store(true);
  return nullptr;
}

void tune_connection(int fd) {
  const int one = 1;
  // Replies are written whole; without this the tail of a stream may wait
  // for the client's delayed acknowledgement.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{receive_timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Joins the threads that finished; with everything true, waits for all.
void reap(std::vector<std::unique_ptr<connection>>* connections, bool everything) {
  auto it = connections->begin();
  while (it != connections->end()) {
    if (everything || (*it)->done.load()) {
      ::pthread_join((*it)->thread, nullptr);
      it = connections->erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

int run_node(const node_options& options, const key_store& store) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t loop_mask;
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &loop_mask);
  sigdelset(&loop_mask, SIGINT);
  sigdelset(&loop_mask, SIGTERM);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  base::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  if (listener.valid()) {
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), listen_backlog) != 0) {
    const int err = errno;
    std::fprintf(stderr, "murknode: cannot listen on 127.0.0.1:%d: %s\n", options.port,
                 error_text(err).c_str());
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("murknode: ready on 127.0.0.1:%d, store %s\n", ntohs(address.sin_port),
              store.dir().c_str());
  std::fflush(stdout);

  node_context node(options, store);
  std::vector<std::unique_ptr<connection>> connections;
  while (!stop_requested.load()) {
    reap(&connections, false);
    const bool room = connections.size() < options.max_connections;
    pollfd ready{listener.get(), POLLIN, 0};
    const timespec wait{0, reap_interval_ms * 1000000L};
    const int events = ::ppoll(&ready, room ? 1 : 0, &wait, &loop_mask);
    if (events <= 0 || !(ready.revents & POLLIN)) continue;
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        node_log(log_errors, "cannot accept a connection: %s", error_text(err).c_str());
        const timespec pause{0, reap_interval_ms * 1000000L};
        ::ppoll(nullptr, 0, &pause, &loop_mask);
      }
      continue;
    }
    tune_connection(fd);
    auto record = std::make_unique<connection>();
    record->node = &node;
    record->fd.reset(fd);
    // Buffers live on the heap; libcrypto's digest calls are the deepest
    // frames. The thread is joined by reap.
    if (base::start_joinable_thread(connection_main, record.get(), &record->thread) != 0) {
      const int err = errno;
      node_log(log_errors, "cannot start a connection thread: %s", error_text(err).c_str());
      continue;  // the record closes the connection
    }
    connections.push_back(std::move(record));
  }

  listener.reset();
  node.request_stop();
  for (const auto& record : connections) {
    std::lock_guard<std::mutex> lock(record->fd_mutex);
    if (record->fd.valid()) ::shutdown(record->fd.get(), SHUT_RDWR);
  }
  reap(&connections, true);
  return 0;
}

}  // namespace murknode
