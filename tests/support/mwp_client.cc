// Test support: node messages and replies built by hand, whole exchanges
// with a node taken apart, and a scripted node's reading of a ClientPut.
#include "tests/support/mwp_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "tests/support/net.h"
#include "tests/support/test_data.h"

namespace murk_test {
namespace {

// The hex value of a "Name=value\n" line whose name takes `from` characters.
size_t hex_value(const std::string& line, size_t from) {
  // Reading stops at the first character that is no hex digit, so the line feed does no harm:
  // "DataLength=1a\n" with from 11 gives 26. A value without any digit makes stoul throw.
  return std::stoul(line.substr(from), nullptr, 16);
}

// With position 0, rfind can match only at the start, so the rest of the line is not searched.
bool starts_with(const std::string& line, const char* prefix) {
  return line.rfind(prefix, 0) == 0;
}

}  // namespace

std::string hello_message() { return "ClientHello\nEndMessage\n"; }

std::string get_message(std::string_view uri) {
  return "ClientGet\nURI=" + std::string(uri) + "\nHopsToLive=a\nEndMessage\n";
}

// data_length counts every byte after the Data line, metadata included. The head ends with that
// line, so the caller must send exactly that many bytes next.
std::string put_head(std::string_view uri, size_t data_length, size_t metadata_length) {
  std::string text = "ClientPut\nURI=" + std::string(uri) +
                     "\nHopsToLive=a\nDataLength=" + hex(data_length) + "\n";
  if (metadata_length != 0) text += "MetadataLength=" + hex(metadata_length) + "\n";
  return text + "Data\n";
}

// Metadata goes first and is counted in both lengths: 3 bytes of metadata with 5 of data give
// DataLength=8 and MetadataLength=3.
std::string put_message(std::string_view uri, std::string_view metadata, std::string_view data) {
  std::string text = put_head(uri, metadata.size() + data.size(), metadata.size());
  text += metadata;
  text += data;
  return text;
}

std::string node_hello(std::string_view name) {
  return "NodeHello\nProtocol=1.2\nNode=" + std::string(name) + "\nEndMessage\n";
}

// The payload follows the Data line raw, with no line end after it, so a reader finds the next
// chunk by Length alone.
std::string data_chunk(std::string_view piece) {
  std::string text = "DataChunk\nLength=" + hex(piece.size()) + "\nData\n";
  text += piece;
  return text;
}

// Metadata and data are cut as one run of bytes, so a chunk may hold the end of one and the start
// of the other: 3 and 5 bytes with chunk_bytes 4 give two chunks of 4, the first with one data
// byte. chunk_bytes must be above 0, or the loop would not advance.
std::string data_found(std::string_view metadata, std::string_view data, size_t chunk_bytes,
                       bool metadata_line) {
  std::string reply = "DataFound\nDataLength=" + hex(metadata.size() + data.size()) + "\n";
  // metadata_line asks for the MetadataLength line even when the metadata is empty.
  if (!metadata.empty() || metadata_line) {
    reply += "MetadataLength=" + hex(metadata.size()) + "\n";
  }
  reply += "EndMessage\n";
  const std::string all = std::string(metadata) + std::string(data);
  for (size_t at = 0; at < all.size(); at += chunk_bytes) {
    reply += data_chunk(std::string_view(all).substr(at, chunk_bytes));
  }
  return reply;
}

std::string mwp_exchange(int port, std::string_view message, bool raw) {
  const int fd = connect_tcp(port);
  // The failure comes back as answer text. It holds no line feed, so parse_answer reports it as
  // "no reply".
  if (fd < 0) return "(no connection)";
  send_all(fd, raw ? std::string(message) : id_bytes + std::string(message));
  std::string answer = recv_until_close(fd, 20s);
  close(fd);
  return answer;
}

std::string mwp_exchange_half_closed(int port, std::string_view message) {
  const int fd = connect_tcp(port);
  if (fd < 0) return "(no connection)";
  send_all(fd, id_bytes + std::string(message));
  // Ends only the sending side: the node sees the end of the stream, and its answer can still be
  // read.
  shutdown(fd, SHUT_WR);
  std::string answer = recv_until_close(fd, 20s);
  close(fd);
  return answer;
}

std::string NodeAnswer::field(const std::string& name) const {
  auto it = fields.find(name);
  // The marker tells a field that never came from one that came with an empty value.
  return it == fields.end() ? "(absent)" : it->second;
}

// Works through the bytes in order: progress messages, the reply's name and fields, then, for
// DataFound only, its chunks. The first thing out of place ends the walk with a text in trouble,
// and what was gathered until then stays in the result.
NodeAnswer parse_answer(std::string_view bytes) {
  NodeAnswer result;
  size_t position = 0;
  auto next_line = [&](std::string* line) {
    const size_t feed = bytes.find('\n', position);
    // Without a line feed, neither the line nor the position changes. The chunk loop below relies
    // on that: when the bytes run out, line still holds something other than "Data".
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
    // If the bytes end inside a progress message, the next round of the outer loop reports "no
    // reply".
    while (next_line(&line) && line != "EndMessage") {
    }
  }
  // position is already behind the reply's first line, so its length and its line feed are taken
  // off again: for a leading "DataFound" that is 10 - 9 - 1 = 0.
  const size_t reply_start = position - line.size() - 1;
  result.reply = line;
  for (;;) {
    if (!next_line(&line)) {
      result.trouble = "reply without EndMessage";
      return result;
    }
    if (line == "EndMessage") break;
    const size_t equals = line.find('=');
    // A line without an equals sign becomes a name with an empty value, and a repeated name keeps
    // its last value.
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
    // Stored as text before it is parsed, so a test can check the exact spelling, even of a length
    // refused below.
    result.chunk_lengths.push_back(length_text);
    size_t length = 0;
    const auto [stop, error] =
        std::from_chars(length_text.data(), length_text.data() + length_text.size(), length, 16);
    // from_chars stops quietly at the first character that is no hex digit, so "1x" is caught only
    // by comparing stop with the end of the text.
    if (length_text.empty() || error != std::errc() ||
        stop != length_text.data() + length_text.size()) {
      result.trouble = "DataChunk with Length '" + length_text + "'";
      return result;
    }
    // A chunk that announces 16 bytes with 10 left yields those 10 and sets truncated. That is not
    // reported as trouble, and the loop ends because position has reached the end.
    const size_t take = std::min(length, bytes.size() - position);
    result.payload.append(bytes.substr(position, take));
    position += take;
    if (take < length) result.truncated = true;
  }
  return result;
}

NodeAnswer ask(int port, std::string_view message) {
  return parse_answer(mwp_exchange(port, message));
}

// Reads one message only, so a "Pending" comes back as the reply and the caller has to call again.
// On false after the first line, fields keeps what had arrived before the lines stopped.
bool read_reply_head(SocketReader& in, std::string* reply,
                     std::map<std::string, std::string>* fields) {
  fields->clear();
  if (!in.line(reply)) return false;
  for (std::string line; in.line(&line);) {
    if (line == "EndMessage") return true;
    const size_t equals = line.find('=');
    (*fields)[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
  }
  return false;
}

// On true the next *length bytes of the stream are the payload, left for the caller to read. On
// false an empty *why means that no further line came, while a filled one names what was wrong
// with the chunk.
bool read_chunk_head(SocketReader& in, size_t* length, std::string* why) {
  why->clear();
  std::string line;
  if (!in.line(&line)) return false;
  if (line != "DataChunk") {
    *why = "expected DataChunk, got '" + line + "'";
    return false;
  }
  std::string length_text;
  while (in.line(&line) && line != "Data") {
    if (starts_with(line, "Length=")) length_text = line.substr(7);
  }
  if (line != "Data") {
    *why = "DataChunk without Data line";
    return false;
  }
  const auto [stop, error] =
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), *length, 16);
  if (length_text.empty() || error != std::errc() ||
      stop != length_text.data() + length_text.size()) {
    *why = "DataChunk with Length '" + length_text + "'";
    return false;
  }
  return true;
}

FetchedKey mwp_get(int port, const std::string& uri) {
  FetchedKey got;
  const int fd = connect_tcp(port);
  if (fd < 0) return got;
  send_all(fd, id_bytes + get_message(uri));
  got.reply = recv_line(fd);
  // The lines from recv_line keep their line feed, so each comparison here includes it. Any other
  // first line is returned as the whole result.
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
  while (all.size() < total) {
    size_t length = 0;
    std::string line = recv_line(fd);  // DataChunk
    for (; !line.empty() && line != "Data\n"; line = recv_line(fd)) {
      if (starts_with(line, "Length=")) length = hex_value(line, 7);
    }
    const std::string payload = recv_exactly(fd, length);
    // Total may never be reached when the node stops early, so a missing line or an empty payload
    // has to end the loop.
    if (line.empty() || payload.empty()) break;
    all += payload;
  }
  close(fd);
  // If fewer bytes arrived than the metadata should have, all of them count as metadata and data
  // stays empty.
  got.metadata = all.substr(0, std::min(metadata, all.size()));
  got.data = all.substr(got.metadata.size());
  return got;
}

std::string mwp_put(int port, const std::string& uri,
                    const std::string& metadata, const std::string& data) {
  const int fd = connect_tcp(port);
  if (fd < 0) return "";
  const std::string message = id_bytes + put_message(uri, metadata, data);
  send_all(fd, message);
  std::string reply;
  // Returns at EndMessage without waiting for the node to close. If the lines stop before that,
  // the part received so far is the result.
  for (std::string line; !(line = recv_line(fd)).empty();) {
    reply += line;
    if (line == "EndMessage\n") break;
  }
  close(fd);
  return reply;
}

ReceivedPut recv_client_put(int fd, std::chrono::milliseconds timeout) {
  ReceivedPut put;
  put.bytes = recv_exactly(fd, id_bytes.size());
  if (put.bytes.empty()) return put;
  for (;;) {
    // The timeout is handed to each read anew, so it limits a single wait and not the whole
    // message.
    const std::string line = recv_line(fd, timeout);
    put.bytes += line;
    if (line.empty()) return put;
    if (line == "Data\n") break;
    if (starts_with(line, "DataLength=")) put.data_length = hex_value(line, 11);
    if (starts_with(line, "MetadataLength=")) put.has_metadata = true;
  }
  // Set before the payload is read, so it tells a header cut short from a complete one whatever
  // follows. The payload starts with the metadata, if there is any, as DataLength covers both.
  put.header_ended = true;
  put.payload = recv_exactly(fd, put.data_length, timeout);
  put.bytes += put.payload;
  return put;
}

}  // namespace murk_test
