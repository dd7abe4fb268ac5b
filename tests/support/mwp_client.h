// Test support: the node protocol spoken by hand on loopback, one message per
// connection after the identification bytes. The messages a client sends
// (ClientHello, ClientGet, ClientPut) and the replies a node sends
// (DataFound with its DataChunk stream), whole exchanges with a node and a
// node's whole answer taken apart, and the node's side of a ClientPut, for
// scripted nodes. Knows only the wire format, not the node library, so it
// checks the library and murknode instead of repeating them.
#ifndef MURK_TESTS_SUPPORT_MWP_CLIENT_H
#define MURK_TESTS_SUPPORT_MWP_CLIENT_H

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/net.h"

namespace murk_test {

using namespace std::chrono_literals;

// The four bytes that open every connection to a node.
inline const std::string id_bytes("\0\0\0\2", 4);

// Messages without the identification bytes. HopsToLive is always a.
std::string hello_message();
std::string get_message(std::string_view uri);
// A ClientPut header up to and including "Data\n" for data_length bytes,
// with a MetadataLength line when metadata_length is not 0; the bytes follow.
std::string put_head(std::string_view uri, size_t data_length, size_t metadata_length = 0);
// The whole ClientPut of metadata and data.
std::string put_message(std::string_view uri, std::string_view metadata, std::string_view data);

// A node's DataFound for metadata + data, its MetadataLength line left out
// when metadata is empty and !metadata_line (as murknode does), then the
// bytes in DataChunks of chunk_bytes each.
std::string data_found(std::string_view metadata, std::string_view data, size_t chunk_bytes,
                       bool metadata_line = true);
// A node's NodeHello, naming the node.
std::string node_hello(std::string_view name);
// One DataChunk message carrying piece.
std::string data_chunk(std::string_view piece);

// Sends message on a fresh connection to 127.0.0.1:port (after the
// identification bytes unless raw) and returns everything the node sent
// until it closed, waiting up to 20 s; "(no connection)" when none came.
std::string mwp_exchange(int port, std::string_view message, bool raw = false);
// As mwp_exchange, but the client then stops sending: the node sees the end
// of the message where the bytes end.
std::string mwp_exchange_half_closed(int port, std::string_view message);

// A node's whole answer, taken apart.
struct NodeAnswer {
  int progress = 0;   // Pending and Restarted messages before the reply
  std::string reply;  // the reply's header line
  std::map<std::string, std::string> fields;
  std::string text;  // the reply message itself, header to EndMessage
  // DataFound only: the DataChunk stream that followed.
  std::string payload;
  std::vector<std::string> chunk_lengths;  // each Length= value as sent
  bool truncated = false;                  // the last payload is shorter than its Length
  std::string trouble;                     // what did not parse, empty when all did

  // The field's value, "(absent)" when the reply has none.
  std::string field(const std::string& name) const;
};

NodeAnswer parse_answer(std::string_view bytes);
// parse_answer of mwp_exchange.
NodeAnswer ask(int port, std::string_view message);

// A node's answer read as it comes, for keys too large to hold twice: the
// reply's header line and its fields up to EndMessage (Pending and
// Restarted are not skipped); false when the stream ends first.
bool read_reply_head(SocketReader& in, std::string* reply,
                     std::map<std::string, std::string>* fields);
// The next DataChunk's header up to its Data line, its Length in *length;
// false at the end of the stream (*why empty) or when what comes is no
// DataChunk (*why says what came).
bool read_chunk_head(SocketReader& in, size_t* length, std::string* why);

// A key as the node hands it out.
struct FetchedKey {
  std::string reply;     // the reply's first line ("DataFound\n"); empty
                         // when nothing answered
  std::string metadata;  // DataFound only: the first MetadataLength bytes
  std::string data;      // DataFound only: the rest of the DataChunk stream
};

// Asks the node on 127.0.0.1:port for uri and reads the reply and, after
// DataFound, its DataChunk stream. Each read waits up to 10 s.
FetchedKey mwp_get(int port, const std::string& uri);

// Stores metadata and data at uri. Returns the node's reply message up to
// and including "EndMessage\n", or what came before the node closed.
std::string mwp_put(int port, const std::string& uri,
                    const std::string& metadata, const std::string& data);

// One ClientPut as a scripted node read it.
struct ReceivedPut {
  std::string bytes;          // all that was read: identification bytes first
  bool header_ended = false;  // the header's "Data\n" line came
  size_t data_length = 0;     // DataLength: metadata and data together
  bool has_metadata = false;  // a MetadataLength line came
  std::string payload;        // the bytes after "Data\n" (fewer than
                              // data_length when the client stopped short)
};

// Reads one ClientPut from fd: the four identification bytes, the header up
// to "Data\n", then data_length bytes, each header line or the payload within
// timeout. Stops early, with what it has, when the client stops sending.
ReceivedPut recv_client_put(int fd, std::chrono::milliseconds timeout = 5s);

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_MWP_CLIENT_H
