// Test support: hand-made ClientGet and ClientPut exchanges with a node, and
// a scripted node's reading of a ClientPut.
#include "tests/support/mwp_client.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/net.h"

namespace murk_test {
namespace {

// Builds and parses node messages on top of the socket helpers, as a client in mwp_get and mwp_put
// and as the node in recv_client_put. A header is text lines with hexadecimal numbers; metadata
// and data follow as one byte stream, metadata first. An empty result from recv_line means close,
// error or timeout, and the loops end on it. The length 4 is given here because the bytes contain
// zeros, at which a plain C string would end.
const std::string id_bytes("\x00\x00\x00\x02", 4);

std::string hex(size_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

// The hex value of a "Name=value\n" line whose name takes `from` characters.
size_t hex_value(const std::string& line, size_t from) {
  // "DataLength=1f\n" with from = 11 leaves "1f\n", which gives 31; stoul stops at the newline. It
  // throws when no hex digit follows the name.
  return std::stoul(line.substr(from), nullptr, 16);
}

bool starts_with(const std::string& line, const char* prefix) {
  return line.rfind(prefix, 0) == 0;
}

}  // namespace

FetchedKey mwp_get(int port, const std::string& uri) {
  FetchedKey got;
  const int fd = connect_tcp(port);
  if (fd < 0) return got;
  send_all(fd,
           id_bytes + "ClientGet\nURI=" + uri + "\nHopsToLive=a\nEndMessage\n");
  got.reply = recv_line(fd);
  if (got.reply != "DataFound\n") {
    close(fd);
    return got;
  }
  size_t total = 0;
  size_t metadata = 0;
  for (std::string line; (line = recv_line(fd)) != "EndMessage\n";) {
    if (line.empty()) break;
    if (starts_with(line, "DataLength=")) total = hex_value(line, 11);
    if (starts_with(line, "MetadataLength=")) metadata = hex_value(line, 15);
  }
  std::string all;
  // total counts metadata and data together, and chunk borders need not match the border between
  // the two.
  while (all.size() < total) {
    size_t length = 0;
    std::string line = recv_line(fd);  // DataChunk
    for (; !line.empty() && line != "Data\n"; line = recv_line(fd)) {
      if (starts_with(line, "Length=")) length = hex_value(line, 7);
    }
    const std::string payload = recv_exactly(fd, length);
    // Also ends on a chunk of length 0, which would otherwise add nothing and let the loop go on.
    if (line.empty() || payload.empty()) break;
    all += payload;
  }
  close(fd);
  // The min covers a stream that broke off early: with MetadataLength 4 and only 3 bytes received,
  // metadata gets those 3 and data stays empty.
  got.metadata = all.substr(0, std::min(metadata, all.size()));
  got.data = all.substr(got.metadata.size());
  return got;
}

std::string mwp_put(int port, const std::string& uri,
                    const std::string& metadata, const std::string& data) {
  const int fd = connect_tcp(port);
  if (fd < 0) return "";
  // DataLength covers both parts: 3 bytes of metadata and 20 of data give 23, sent as 17, with
  // MetadataLength=3.
  std::string message =
      id_bytes + "ClientPut\nURI=" + uri +
      "\nHopsToLive=a\nDataLength=" + hex(metadata.size() + data.size()) + "\n";
  if (!metadata.empty())
    message += "MetadataLength=" + hex(metadata.size()) + "\n";
  message += "Data\n" + metadata + data;
  send_all(fd, message);
  std::string reply;
  for (std::string line; !(line = recv_line(fd)).empty();) {
    reply += line;
    if (line == "EndMessage\n") break;
  }
  close(fd);
  return reply;
}

ReceivedPut recv_client_put(int fd, std::chrono::milliseconds timeout) {
  ReceivedPut put;
  // This read has the default limit of recv_exactly, not the caller's timeout, which starts to
  // count with the header lines.
  put.bytes = recv_exactly(fd, id_bytes.size());
  if (put.bytes.empty()) return put;
  for (;;) {
    const std::string line = recv_line(fd, timeout);
    put.bytes += line;
    // header_ended stays false here, so a caller can tell a broken header from a short payload.
    if (line.empty()) return put;
    if (line == "Data\n") break;
    if (starts_with(line, "DataLength=")) put.data_length = hex_value(line, 11);
    if (starts_with(line, "MetadataLength=")) put.has_metadata = true;
  }
  put.header_ended = true;
  put.payload = recv_exactly(fd, put.data_length, timeout);
  put.bytes += put.payload;
  return put;
}

}  // namespace murk_test
