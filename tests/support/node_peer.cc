// Test support: the node peer's reading of a message and its replies.
#include "tests/support/node_peer.h"

#include <sys/socket.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "tests/support/mwp_client.h"
#include "tests/support/test_data.h"

namespace murk_test {

// Plays a node for tests: a connection thread runs serve, which reads one message, looks up the
// answer under the mutex and sends it through send_key once the mutex is free again. The test
// changes the table and reads the record through short methods that take the same mutex, so a
// change holds for gets looked up after it. The count of gets in flight is atomic and needs no
// lock. raise_to keeps its peak: a failed exchange reloads seen, and the loop ends when value is
// stored or no longer higher.
void raise_to(std::atomic<int>& most, int value) {
  int seen = most.load();
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

// peer_ is built last, so the table, mutex and options that serve uses exist before a connection
// can come in. It reads host and port from options_, since the parameter has been moved from.
NodePeer::NodePeer(Options options)
    : options_(std::move(options)),
      peer_([this](int fd, int) { serve(fd); }, options_.host, options_.port) {}

void NodePeer::put(const std::string& uri, const std::string& metadata,
                   const std::string& data) {
  set(uri, Key{metadata, data});
}

void NodePeer::set(const std::string& uri, const Key& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  keys_[uri] = key;
}

void NodePeer::set_reply(const std::string& uri, const std::string& reply) {
  set(uri, Key{.reply = reply});
}

void NodePeer::set_default(const Key& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  default_key_ = key;
}

void NodePeer::cut_after(long bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  cut_after_ = bytes;
}

std::vector<std::string> NodePeer::asked() {
  std::lock_guard<std::mutex> hold(mutex_);
  return asked_;
}

std::vector<std::string> NodePeer::take_asked() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Swapping under one lock loses nothing; asked followed by clear_asked would drop a URI recorded
  // between the two calls.
  std::vector<std::string> taken;
  taken.swap(asked_);
  return taken;
}

void NodePeer::clear_asked() {
  std::lock_guard<std::mutex> hold(mutex_);
  asked_.clear();
}

std::string NodePeer::last_message() {
  std::lock_guard<std::mutex> hold(mutex_);
  return last_message_;
}

void NodePeer::serve(int fd) {
  // One message, read in whole pieces: the identification bytes, a header
  // line, fields, EndMessage. A client that stops short gets no reply.
  const std::string message = recv_until(fd, "EndMessage\n");
  // The size check also keeps substr below from throwing on a message shorter than the
  // identification bytes.
  if (message.size() < id_bytes.size() || message.find("EndMessage\n") == std::string::npos) {
    return;
  }
  const std::string_view lines = std::string_view(message).substr(id_bytes.size());
  const std::string_view header = lines.substr(0, lines.find('\n'));
  if (header == "ClientHello") {
    send_all(fd, node_hello(options_.name));
  } else {
    std::string uri;
    // The newline in the pattern ties the match to the start of a line; at + 5 skips it and the
    // four characters of "URI=". Without such a field uri stays empty and is looked up like that.
    const size_t at = lines.find("\nURI=");
    if (at != std::string_view::npos) {
      const std::string_view rest = lines.substr(at + 5);
      uri = std::string(rest.substr(0, rest.find('\n')));
    }
    Key key;
    long cut_after = -1;
    {
      // The key is copied out here so that the pauses and the sending run without the lock,
      // leaving other connections and the test free to use the table.
      std::lock_guard<std::mutex> hold(mutex_);
      if (options_.record) {
        asked_.push_back(uri);
        last_message_ = message;
      }
      auto it = keys_.find(uri);
      if (it != keys_.end()) {
        key = it->second;
      } else if (default_key_) {
        key = *default_key_;
      } else {
        key.missing = true;
      }
      cut_after = cut_after_;
    }
    // Two gets waiting together count 1 and 2, so the peak becomes 2. The count drops before the
    // reply is sent, so it covers the pauses but not the sending.
    raise_to(max_in_flight, ++in_flight_);
    if (options_.on_get) options_.on_get();
    if (key.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(key.delay_ms));
    // The ten seconds start after delay_ms has passed, and when they run out the reply is sent
    // anyway.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (key.wait_for != nullptr && key.wait_for->load() < key.wait_count &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --in_flight_;
    if (!send_key(fd, key, cut_after)) return;
  }
  if (options_.hold_until_closed) {
    // Ends the reply for the client while this side can still read, which is how the client's
    // close is noticed.
    shutdown(fd, SHUT_WR);
    recv_until_close(fd, std::chrono::seconds(30));
  }
}

bool NodePeer::send_key(int fd, const Key& key, long cut_after) {
  // A byte limit counts header and chunk framing too, so the reply has to be built as one string
  // before it can be cut.
  const bool whole = key.missing || !key.reply.empty() || cut_after >= 0;
  if (whole) {
    std::string reply = key.missing          ? "DataNotFound\nEndMessage\n"
                        : !key.reply.empty() ? key.reply
                                             : data_found(key.metadata, key.data,
                                                          options_.chunk_bytes,
                                                          options_.zero_metadata_length);
    if (cut_after >= 0 && static_cast<size_t>(cut_after) < reply.size()) {
      reply.resize(static_cast<size_t>(cut_after));
    }
    return send_all(fd, reply);
  }
  std::string all = key.metadata + key.data;
  std::string reply = "DataFound\nDataLength=" + hex(all.size()) + "\n";
  if (!key.metadata.empty() || options_.zero_metadata_length) {
    reply += "MetadataLength=" + hex(key.metadata.size()) + "\n";
  }
  reply += "EndMessage\n";
  // The header already carries the full length: with 2500 bytes and the default chunk size, 2500
  // are announced but 1250 sent, as chunks of 1000 and 250.
  if (key.cut) all.resize(all.size() / 2);
  for (size_t at = 0; at < all.size(); at += options_.chunk_bytes) {
    reply += data_chunk(std::string_view(all).substr(at, options_.chunk_bytes));
    // A browser-sized body would sit whole in memory otherwise.
    if (reply.size() > 65536) {
      if (!send_all(fd, reply)) return false;
      reply.clear();
    }
  }
  return send_all(fd, reply);
}

}  // namespace murk_test
