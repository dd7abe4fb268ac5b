// The node side of MWP: one connection carries the four identification
// bytes and one message (ClientHello, ClientGet or ClientPut), which is
// answered, paced and faulted as the options say. The listener (server.h)
// owns sockets and threads; this unit only reads and answers.
#ifndef MURK_NODE_PROTOCOL_H
#define MURK_NODE_PROTOCOL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "node/options.h"
#include "node/store.h"

namespace murknode {

// Longest MWP line the node reads, without its line feed; longer ones get
// FormatError.
constexpr size_t max_line_bytes = 4096;
// Field lines a message may carry before its end.
constexpr int max_field_lines = 64;

// What every connection thread shares. The options and the store are fixed
// before the first connection; the counters are bumped by connection threads.
struct node_context {
  node_context(const node_options& settings, const key_store& keys)
      : options(settings), store(keys) {}

  const node_options& options;
  const key_store& store;

  // Counted process-wide by every connection thread, for the fault options.
  std::atomic<uint64_t> hellos_seen{0};
  std::atomic<uint64_t> gets_seen{0};
  std::atomic<uint64_t> puts_seen{0};
  // Connections inside a ClientGet or ClientPut right now (logged at -v 2).
  std::atomic<int> in_flight{0};

  // Set once by the listener when the node is asked to stop; read by
  // connection threads, which then end what they do at the next pause.
  std::atomic<bool> stopping{false};

  // Waits ms, or less when the node stops meanwhile. False when stopping.
  bool pause(uint64_t ms);
  void request_stop();

 private:
  std::mutex stop_mutex_;  // guards nothing but the wait below
  std::condition_variable stop_signal_;
};

// Serves one accepted connection to its end. Does not close fd.
void serve_connection(node_context& node, int fd);

}  // namespace murknode

#endif  // MURK_NODE_PROTOCOL_H
