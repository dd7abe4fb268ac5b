// A node for the gateway's unit tests: answers ClientHello and ClientGet from
// a table of keys (metadata and data, sent in small DataChunks so replies
// straddle the gateway's reads) and records which URIs were asked for.
#ifndef MURK_TESTS_GATEWAY_FAKE_NODE_H
#define MURK_TESTS_GATEWAY_FAKE_NODE_H

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"

namespace gateway_test {

class FakeNode {
 public:
  FakeNode()
      : peer_([this](int fd, int) { serve(fd); }) {}

  int port() const { return peer_.port(); }

  void put(const std::string& uri, const std::string& metadata,
           const std::string& data) {
    std::lock_guard<std::mutex> hold(mutex_);
    keys_[uri] = Entry{metadata, data};
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> hold(mutex_);
    return asked_;
  }
  void clear_asked() {
    std::lock_guard<std::mutex> hold(mutex_);
    asked_.clear();
  }

 private:
  struct Entry {
    std::string metadata;
    std::string data;
  };
  static constexpr size_t chunk_bytes = 1000;

  static std::string hex(size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
  }

  void serve(int fd) {
    if (murk_test::recv_exactly(fd, 4).size() != 4) return;
    std::string header;
    std::string uri;
    for (;;) {
      std::string line = murk_test::recv_line(fd);
      if (line.empty()) return;
      line.pop_back();
      if (header.empty()) header = line;
      if (line.rfind("URI=", 0) == 0) uri = line.substr(4);
      if (line == "EndMessage") break;
    }
    if (header == "ClientHello") {
      murk_test::send_all(fd, "NodeHello\nProtocol=1.2\nNode=fake\nEndMessage\n");
      return;
    }
    Entry entry;
    bool found = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      asked_.push_back(uri);
      auto it = keys_.find(uri);
      if (it != keys_.end()) {
        entry = it->second;
        found = true;
      }
    }
    if (!found) {
      murk_test::send_all(fd, "DataNotFound\nEndMessage\n");
      return;
    }
    const std::string all = entry.metadata + entry.data;
    std::string reply = "DataFound\nDataLength=" + hex(all.size()) +
                        "\nMetadataLength=" + hex(entry.metadata.size()) +
                        "\nEndMessage\n";
    for (size_t at = 0; at < all.size(); at += chunk_bytes) {
      const std::string piece = all.substr(at, chunk_bytes);
      reply += "DataChunk\nLength=" + hex(piece.size()) + "\nData\n" + piece;
      // A browser-sized body would sit whole in memory otherwise.
      if (reply.size() > 65536) {
        if (!murk_test::send_all(fd, reply)) return;
        reply.clear();
      }
    }
    murk_test::send_all(fd, reply);
  }

  std::mutex mutex_;  // guards keys_ and asked_
  std::map<std::string, Entry> keys_;
  std::vector<std::string> asked_;
  murk_test::ScriptedPeer peer_;  // last: stops before the table goes
};

// Runs the call on a thread that writes into one end of a socket pair and
// closes it, while the caller reads the other end to the close, so answers
// larger than the pair's buffer cannot stall.
template <class Call>
std::string answer_of(Call call, int* result = nullptr) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return "socketpair failed";
  int value = 0;
  std::thread writer([&] {
    value = call(pair[0]);
    close(pair[0]);
  });
  std::string bytes = murk_test::recv_until_close(pair[1]);
  writer.join();
  close(pair[1]);
  if (result != nullptr) *result = value;
  return bytes;
}

}  // namespace gateway_test

#endif  // MURK_TESTS_GATEWAY_FAKE_NODE_H
