// murknode's command line: the port, the store folder, the log level and the
// fault and pacing settings that tests use to make the node misbehave on
// purpose. Parsing only; main decides what a bad line does.
#ifndef MURK_NODE_OPTIONS_H
#define MURK_NODE_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>

namespace murknode {

constexpr int default_port = 8481;
constexpr uint64_t default_chunk_bytes = 16384;
constexpr uint64_t max_chunk_bytes = 16u << 20;
constexpr uint64_t default_max_put_bytes = 1u << 30;
constexpr uint64_t default_max_connections = 512;

// A fraction n / d with d a power of ten, so the deterministic selection of
// "every k-th request" needs no floating point.
struct fraction {
  uint64_t numerator = 0;
  uint64_t denominator = 1;
};

struct node_options {
  int port = default_port;  // 0: any free port
  std::string store_dir;    // never empty after parse_options
  int verbosity = 1;
  uint64_t chunk_bytes = default_chunk_bytes;
  uint64_t fail_hellos = 0;           // the first N ClientHellos get Failed
  uint64_t pending = 0;               // Pending messages before each reply
  uint64_t restarted = 0;             // Restarted messages before each reply
  uint64_t delay_ms = 0;              // pause before each reply
  // With a prefix, the pause holds only ClientGets of URIs that begin with it.
  std::optional<std::string> delay_keys;
  std::optional<uint64_t> cut_after;  // data stream cut after B payload bytes
  fraction route_not_found;           // share of ClientGets answered RouteNotFound
  uint64_t fail_put = 0;              // the N-th ClientPut gets Failed; 0: none
  uint64_t max_put_bytes = default_max_put_bytes;
  uint64_t max_connections = default_max_connections;  // served at once
};

enum class parse_outcome { run, help, bad };

// Parses argv into *options. bad: *error holds one line saying what is wrong.
// The store folder defaults to "$HOME/.murknode" (the password database's
// home when HOME is unset).
parse_outcome parse_options(int argc, char** argv, node_options* options, std::string* error);

// The usage text, ending in a newline.
const char* usage_text();

// True when the k-th request (k from 1) is among the share f: the running
// count floor(k * f) grows at k.
bool fraction_selects(const fraction& f, uint64_t k);

}  // namespace murknode

#endif  // MURK_NODE_OPTIONS_H
