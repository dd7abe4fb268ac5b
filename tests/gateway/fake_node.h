// A node for the gateway's unit tests: answers ClientHello and ClientGet from
// a table of keys (metadata and data, sent in small DataChunks so replies
// straddle the gateway's reads), with chosen pauses and faults per key, and
// records which URIs were asked for and the most gets it held at once.
#ifndef MURK_TESTS_GATEWAY_FAKE_NODE_H
#define MURK_TESTS_GATEWAY_FAKE_NODE_H

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/test_data.h"

namespace gateway_test {

// Raises most to value unless it already holds as much; safe from any thread.
inline void raise_to(std::atomic<int>& most, int value) {
  int seen = most.load();
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

class FakeNode {
 public:
  // What the node answers to a ClientGet of one URI. A URI not in the table
  // is answered as missing.
  struct Key {
    // Initialised here too, so designated initialisers may leave them out.
    std::string metadata{};
    std::string data{};
    int delay_ms = 0;      // a pause before the reply
    bool missing = false;  // DataNotFound
    bool cut = false;      // DataFound for all, then half the bytes and a close
    // The reply waits (up to 10 s) until this counter reaches wait_count, so a
    // test can hold a key back until the browser has what comes before it.
    const std::atomic<size_t>* wait_for = nullptr;
    size_t wait_count = 0;
  };

  // How every reply is framed, and a hook.
  struct Options {
    size_t chunk_bytes = 1000;  // payload bytes per DataChunk
    // A "MetadataLength=0" line for keys without metadata; murknode leaves
    // the line out then.
    bool zero_metadata_length = true;
    // Runs on the connection's thread as each ClientGet arrives, before any
    // pause; set it before the first request.
    std::function<void()> on_get;
  };

  FakeNode() : FakeNode(Options()) {}
  explicit FakeNode(Options options)
      : options_(std::move(options)), peer_([this](int fd, int) { serve(fd); }) {}

  int port() const { return peer_.port(); }

  void put(const std::string& uri, const std::string& metadata,
           const std::string& data) {
    set(uri, Key{metadata, data});
  }
  void set(const std::string& uri, const Key& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    keys_[uri] = key;
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> hold(mutex_);
    return asked_;
  }
  void clear_asked() {
    std::lock_guard<std::mutex> hold(mutex_);
    asked_.clear();
  }

  // The most ClientGets arrived and not yet answered at one time. Written by
  // the connection threads, read by the test.
  std::atomic<int> max_in_flight{0};

 private:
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
    Key key;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      asked_.push_back(uri);
      auto it = keys_.find(uri);
      if (it != keys_.end()) {
        key = it->second;
      } else {
        key.missing = true;
      }
    }
    raise_to(max_in_flight, ++in_flight_);
    if (options_.on_get) options_.on_get();
    if (key.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(key.delay_ms));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (key.wait_for != nullptr && key.wait_for->load() < key.wait_count &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --in_flight_;
    if (key.missing) {
      murk_test::send_all(fd, "DataNotFound\nEndMessage\n");
      return;
    }
    using murk_test::hex;
    std::string all = key.metadata + key.data;
    std::string reply = "DataFound\nDataLength=" + hex(all.size()) + "\n";
    if (!key.metadata.empty() || options_.zero_metadata_length) {
      reply += "MetadataLength=" + hex(key.metadata.size()) + "\n";
    }
    reply += "EndMessage\n";
    if (key.cut) all.resize(all.size() / 2);
    for (size_t at = 0; at < all.size(); at += options_.chunk_bytes) {
      const std::string piece = all.substr(at, options_.chunk_bytes);
      reply += "DataChunk\nLength=" + hex(piece.size()) + "\nData\n" + piece;
      // A browser-sized body would sit whole in memory otherwise.
      if (reply.size() > 65536) {
        if (!murk_test::send_all(fd, reply)) return;
        reply.clear();
      }
    }
    murk_test::send_all(fd, reply);
  }

  const Options options_;
  std::mutex mutex_;  // guards keys_ and asked_
  std::map<std::string, Key> keys_;
  std::vector<std::string> asked_;
  std::atomic<int> in_flight_{0};  // gets between arrival and reply
  murk_test::ScriptedPeer peer_;   // last: stops before the table goes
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
