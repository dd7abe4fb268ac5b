// Test support: a node on a loopback listener. It answers ClientHello with
// NodeHello and each ClientGet from a table of keys (metadata and data, sent
// in small DataChunks so replies straddle the reader's reads, or a reply
// given byte for byte), with chosen pauses and faults per key, and records
// which URIs were asked for and the most gets it held at once. One message
// per connection, as the node protocol has it.
#ifndef MURK_TESTS_SUPPORT_NODE_PEER_H
#define MURK_TESTS_SUPPORT_NODE_PEER_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/net.h"

namespace murk_test {

// Raises most to value unless it already holds as much; safe from any thread.
void raise_to(std::atomic<int>& most, int value);

class NodePeer {
 public:
  // What the node answers to a ClientGet of one URI. A URI not in the table
  // gets the default key (set_default), or else DataNotFound.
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
    // When not empty: sent as it is in place of a reply made of the above.
    std::string reply{};
  };

  // How every reply is framed, and hooks.
  struct Options {
    size_t chunk_bytes = 1000;  // payload bytes per DataChunk
    // A "MetadataLength=0" line for keys without metadata; murknode leaves
    // the line out then.
    bool zero_metadata_length = true;
    // Where it listens (port 0: one the kernel picks).
    std::string host = "127.0.0.1";
    int port = 0;
    // What NodeHello names as the node.
    std::string name = "fake";
    // Runs on the connection's thread as each ClientGet arrives, before any
    // pause; set it before the first request.
    std::function<void()> on_get;
    // Record the URIs asked for and the last message. A peer that serves
    // without end (a fuzz target's) leaves this off so nothing grows.
    bool record = true;
    // After the reply, stop sending and hold the connection until the
    // client closes it, so active() counts the client's use of it.
    bool hold_until_closed = false;
  };

  NodePeer() : NodePeer(Options()) {}
  explicit NodePeer(Options options);

  // False when it could not listen where the options say.
  bool listening() const { return peer_.listening(); }
  int port() const { return peer_.port(); }
  // Connections not yet done with (see ScriptedPeer::active).
  int active() const { return peer_.active(); }

  void put(const std::string& uri, const std::string& metadata, const std::string& data);
  void set(const std::string& uri, const Key& key);
  // A ClientGet of uri is answered with reply, byte for byte.
  void set_reply(const std::string& uri, const std::string& reply);
  // The answer for URIs the table lacks (by default DataNotFound).
  void set_default(const Key& key);
  // Later replies stop after this many bytes and the connection closes
  // (a negative count: whole replies again).
  void cut_after(long bytes);

  // The URIs asked for, in order; take_asked also forgets them.
  std::vector<std::string> asked();
  std::vector<std::string> take_asked();
  void clear_asked();
  // The last message that came, identification bytes included.
  std::string last_message();

  // The most ClientGets arrived and not yet answered at one time. Written by
  // the connection threads, read by the test.
  std::atomic<int> max_in_flight{0};

 private:
  void serve(int fd);
  // Sends the reply key calls for; false when the client went away.
  bool send_key(int fd, const Key& key, long cut_after);

  const Options options_;
  std::mutex mutex_;  // guards the members below up to in_flight_
  std::map<std::string, Key> keys_;
  std::optional<Key> default_key_;
  std::vector<std::string> asked_;
  std::string last_message_;
  long cut_after_ = -1;
  std::atomic<int> in_flight_{0};  // gets between arrival and reply
  ScriptedPeer peer_;              // last: stops before the table goes
};

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_NODE_PEER_H
