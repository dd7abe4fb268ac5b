// Plays a node that answers every ClientGet with a key made of the input,
// while the gateway serves a browser's request for it. The input is the
// gateway path, a line feed, the browser's header lines, two NUL bytes, the
// key's metadata, two NUL bytes, then its data. Redirects and split files
// lead back to the same node. The gateway must answer, every node
// connection it opened must be closed once it is done (block threads
// included), and a single key's body must be as long as its Content-Length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/support.h"
#include "gateway/serve.h"
#include "gateway/splitfile.h"
#include "nodelib/internal.h"
#include "nodelib/mwp.h"

namespace {

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIx64, value);
  return text;
}

struct fake_node {
  int listener = -1;
  int port = 0;
  std::mutex mutex;
  std::string reply;  // the whole answer to a ClientGet
  std::atomic<int> serving{0};  // connections not yet done with

  void start() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      __builtin_trap();
    }
    port = ntohs(address.sin_port);
    std::thread([this] {
      for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serving.fetch_add(1);
        std::thread([this, fd] {
          serve(fd);
          serving.fetch_sub(1);
        }).detach();
      }
    }).detach();
  }

  void serve(int fd) {
    std::string got;
    char buffer[4096];
    while (got.find("EndMessage\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    std::string answer;
    if (got.find("ClientHello") != std::string::npos) {
      answer = "NodeHello\nProtocol=1.2\nNode=fuzz\nEndMessage\n";
    } else {
      std::lock_guard<std::mutex> lock(mutex);
      answer = reply;
    }
    (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fake_node* node = [] {
    std::signal(SIGPIPE, SIG_IGN);
    auto* n = new fake_node;
    n->start();
    mwp::mwpSetVerbosity(-1);
    if (mwp::mwpStartup("127.0.0.1", n->port, -1, 0, 0) != 0) __builtin_trap();
    mwp::MwpDeadlines deadlines;
    deadlines.connectMs = 2000;
    deadlines.replyMs = 2000;
    deadlines.idleMs = 2000;
    mwp::mwpSetDeadlines(deadlines);
    return n;
  }();
  fuzz::quiet_logs();

  const std::string_view input(reinterpret_cast<const char*>(data), std::min<size_t>(size, 60000));
  const std::string_view nul2("\0\0", 2);
  const size_t first = input.find(nul2);
  const std::string_view request = input.substr(0, first);
  const std::string_view rest = first == std::string_view::npos ? "" : input.substr(first + 2);
  const size_t second = rest.find(nul2);
  const std::string_view metadata = rest.substr(0, second);
  const std::string_view body = second == std::string_view::npos ? "" : rest.substr(second + 2);
  std::string path(request.substr(0, request.find('\n')));
  path = path.substr(0, path.find('\0'));
  std::string headers;
  if (request.find('\n') != std::string_view::npos) {
    headers = std::string(request.substr(request.find('\n') + 1));
    headers = headers.substr(0, headers.find('\0'));
  }

  std::string reply = "DataFound\nDataLength=" + hex(metadata.size() + body.size()) +
                      "\nMetadataLength=" + hex(metadata.size()) + "\nEndMessage\n";
  const std::string key = std::string(metadata) + std::string(body);
  for (size_t at = 0; at < key.size(); at += 1000) {
    const std::string_view piece = std::string_view(key).substr(at, 1000);
    reply += "DataChunk\nLength=" + hex(piece.size()) + "\nData\n" + std::string(piece);
  }
  {
    std::lock_guard<std::mutex> lock(node->mutex);
    node->reply = reply;
  }

  const int connections_before = mwp::_mwpOpenConnections.load();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) __builtin_trap();
  std::string answer;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(pair[1], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
  });
  gateway_serve("murk", path.data(), headers.empty() ? nullptr : headers.c_str(), pair[0]);
  // Block threads may still be ending; they close their node connections.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (split_waiting_now() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(pair[0]);
  reader.join();
  close(pair[1]);
  while (mwp::_mwpOpenConnections.load() != connections_before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fuzz::require(mwp::_mwpOpenConnections.load() == connections_before);
  // The node's threads are done with this input's connections too, so the
  // fuzzer's leak check sees none of their memory.
  while (node->serving.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fuzz::require(answer.starts_with("HTTP/1.0 "));
  const size_t head_end = answer.find("\n\n");
  fuzz::require(head_end != std::string::npos);
  const std::string_view head = std::string_view(answer).substr(0, head_end + 1);
  const size_t length_at = head.find("\nContent-Length: ");
  if (length_at != std::string_view::npos && head.find("Content-Range") == std::string_view::npos &&
      head.find("Accept-Ranges") == std::string_view::npos) {
    const std::string_view length_text = head.substr(length_at + 17);
    const uint64_t length = std::strtoull(std::string(length_text).c_str(), nullptr, 10);
    fuzz::require(answer.size() - (head_end + 2) == length);
  }
  return 0;
}
