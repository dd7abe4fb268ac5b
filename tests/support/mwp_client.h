// Test support: the node protocol spoken by hand on loopback, one message per
// connection after the identification bytes. A client's ClientGet and
// ClientPut, to read back or store keys beside the code under test, and the
// node's side of a ClientPut, for scripted nodes. Knows only the wire format,
// not the node library, so it checks the library instead of repeating it.
#ifndef MURK_TESTS_SUPPORT_MWP_CLIENT_H
#define MURK_TESTS_SUPPORT_MWP_CLIENT_H

#include <chrono>
#include <cstddef>
#include <string>

namespace murk_test {

using namespace std::chrono_literals;

// A key as the node hands it out.
struct FetchedKey {
  std::string reply;     // the reply's first line ("DataFound\n"); empty
                         // when nothing answered
  std::string metadata;  // DataFound only: the first MetadataLength bytes
  std::string data;      // DataFound only: the rest of the DataChunk stream
};

// Asks the node on 127.0.0.1:port for uri (HopsToLive=a) and reads the reply
// and, after DataFound, its DataChunk stream. Each read waits up to 10 s.
FetchedKey mwp_get(int port, const std::string& uri);

// Stores metadata and data at uri (HopsToLive=a; a MetadataLength line only
// when metadata is not empty). Returns the node's reply message up to and
// including "EndMessage\n", or what came before the node closed.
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
