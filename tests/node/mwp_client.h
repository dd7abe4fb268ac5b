// A small MWP client of the node tests' own: builds ClientHello, ClientGet and
// ClientPut messages, sends one per connection after the identification
// bytes, and splits the node's whole answer into its reply, its fields and the
// DataChunk stream. Independent of nodelib on purpose: the node is checked
// against the wire format, not against the library it serves.
#ifndef MURK_TESTS_NODE_MWP_CLIENT_H
#define MURK_TESTS_NODE_MWP_CLIENT_H

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/net.h"

namespace node_test {

using namespace std::chrono_literals;

inline const std::string id_bytes("\0\0\0\2", 4);

inline std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

inline std::string hello_message() { return "ClientHello\nEndMessage\n"; }

inline std::string get_message(std::string_view uri) {
  return "ClientGet\nURI=" + std::string(uri) + "\nHopsToLive=a\nEndMessage\n";
}

// The two ClientPut forms: with metadata when it is not empty.
inline std::string put_message(std::string_view uri, std::string_view metadata,
                               std::string_view data) {
  std::string text = "ClientPut\nURI=" + std::string(uri) +
                     "\nHopsToLive=a\nDataLength=" + hex(metadata.size() + data.size()) + "\n";
  if (!metadata.empty()) text += "MetadataLength=" + hex(metadata.size()) + "\n";
  text += "Data\n";
  text += metadata;
  text += data;
  return text;
}

// Sends bytes on a fresh connection (after the identification bytes unless
// raw) and returns everything the node sent until it closed.
inline std::string mwp_exchange(int port, std::string_view message, bool raw = false) {
  const int fd = murk_test::connect_tcp(port);
  if (fd < 0) return "(no connection)";
  murk_test::send_all(fd, raw ? std::string(message) : id_bytes + std::string(message));
  std::string answer = murk_test::recv_until_close(fd, 20s);
  ::close(fd);
  return answer;
}

// As mwp_exchange, but the client then stops sending: the node sees the end of
// the message where the bytes end.
inline std::string mwp_exchange_half_closed(int port, std::string_view message) {
  const int fd = murk_test::connect_tcp(port);
  if (fd < 0) return "(no connection)";
  murk_test::send_all(fd, id_bytes + std::string(message));
  ::shutdown(fd, SHUT_WR);
  std::string answer = murk_test::recv_until_close(fd, 20s);
  ::close(fd);
  return answer;
}

// A node's whole answer, taken apart.
struct answer {
  int progress = 0;   // Pending and Restarted messages before the reply
  std::string reply;  // the reply's header line
  std::map<std::string, std::string> fields;
  std::string text;  // the reply message itself, header to EndMessage
  // DataFound only: the DataChunk stream that followed.
  std::string payload;
  std::vector<std::string> chunk_lengths;  // each Length= value as sent
  bool truncated = false;                  // the last payload is shorter than its Length
  std::string trouble;                     // what did not parse, empty when all did

  std::string field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? "(absent)" : it->second;
  }
};

inline answer parse_answer(std::string_view bytes) {
  answer result;
  size_t position = 0;
  auto next_line = [&](std::string* line) {
    const size_t feed = bytes.find('\n', position);
    if (feed == std::string_view::npos) return false;
    *line = std::string(bytes.substr(position, feed - position));
    position = feed + 1;
    return true;
  };
  std::string line;
  for (;;) {
    if (!next_line(&line)) {
      result.trouble = "no reply";
      return result;
    }
    if (line != "Pending" && line != "Restarted") break;
    ++result.progress;
    while (next_line(&line) && line != "EndMessage") {
    }
  }
  const size_t reply_start = position - line.size() - 1;
  result.reply = line;
  for (;;) {
    if (!next_line(&line)) {
      result.trouble = "reply without EndMessage";
      return result;
    }
    if (line == "EndMessage") break;
    const size_t equals = line.find('=');
    result.fields[line.substr(0, equals)] =
        equals == std::string::npos ? "" : line.substr(equals + 1);
  }
  result.text = std::string(bytes.substr(reply_start, position - reply_start));
  if (result.reply != "DataFound") {
    if (position != bytes.size()) result.trouble = "bytes after the reply";
    return result;
  }
  while (position < bytes.size()) {
    if (!next_line(&line) || line != "DataChunk") {
      result.trouble = "expected DataChunk, got '" + line + "'";
      return result;
    }
    std::string length_text;
    while (next_line(&line) && line != "Data") {
      if (line.rfind("Length=", 0) == 0) length_text = line.substr(7);
    }
    if (line != "Data") {
      result.trouble = "DataChunk without Data line";
      return result;
    }
    result.chunk_lengths.push_back(length_text);
    const size_t length = std::stoul(length_text, nullptr, 16);
    const size_t take = std::min(length, bytes.size() - position);
    result.payload.append(bytes.substr(position, take));
    position += take;
    if (take < length) result.truncated = true;
  }
  return result;
}

inline answer ask(int port, std::string_view message) {
  return parse_answer(mwp_exchange(port, message));
}

}  // namespace node_test

#endif  // MURK_TESTS_NODE_MWP_CLIENT_H
