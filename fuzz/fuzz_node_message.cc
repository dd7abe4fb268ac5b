// Plays a client that sends murknode arbitrary bytes on one connection, as
// the node's message parser sees them. The node must answer with nothing or
// with well-formed replies only: each a name line, "name=value" lines and
// "EndMessage", or a DataChunk whose Data carries exactly its Length of
// bytes. Whatever the client sent, no reply line holds a line feed of its
// making. The store holds two keys put at start; keys the input puts are
// removed again after each input.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "fuzz/support.h"
#include "node/log.h"
#include "node/protocol.h"
#include "node/store.h"

namespace {

std::string exchange(murknode::node_context& node, std::string_view sent) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) __builtin_trap();
  // Inputs are small: the whole message fits the socket's buffer.
  if (!sent.empty() && write(pair[1], sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) {
    __builtin_trap();
  }
  shutdown(pair[1], SHUT_WR);
  murknode::serve_connection(node, pair[0]);
  close(pair[0]);
  std::string reply;
  char buffer[65536];
  ssize_t n;
  while ((n = read(pair[1], buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
  close(pair[1]);
  return reply;
}

// Takes one line ending in a line feed from text.
bool take_line(std::string_view* text, std::string_view* line) {
  const size_t end = text->find('\n');
  if (end == std::string_view::npos) return false;
  *line = text->substr(0, end);
  text->remove_prefix(end + 1);
  return true;
}

bool well_formed(std::string_view reply) {
  while (!reply.empty()) {
    std::string_view name;
    if (!take_line(&reply, &name) || name.empty() || name.find('=') != std::string_view::npos) {
      return false;
    }
    std::string_view length_text;
    for (;;) {
      std::string_view line;
      if (!take_line(&reply, &line)) return false;
      if (line == "EndMessage" && name != "DataChunk") break;
      if (line == "Data" && name == "DataChunk") {
        const std::optional<uint64_t> length = base::parse_hex(length_text);
        if (!length || *length > reply.size()) return false;
        reply.remove_prefix(*length);
        break;
      }
      const size_t equals = line.find('=');
      if (equals == std::string_view::npos || equals == 0) return false;
      if (line.substr(0, equals) == "Length") length_text = line.substr(equals + 1);
    }
  }
  return true;
}

std::set<std::string> folder_names(const std::string& dir) {
  std::set<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) __builtin_trap();
  while (const dirent* entry = readdir(listing)) names.insert(entry->d_name);
  closedir(listing);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static murknode::node_options options = [] {
    murknode::node_options o;
    o.chunk_bytes = 7;  // several DataChunks for the stored keys
    o.max_put_bytes = 4096;
    return o;
  }();
  static const std::string store_dir = fuzz::scratch_folder() + "/store";
  static std::unique_ptr<murknode::key_store> store = [] {
    std::string error;
    auto opened = murknode::key_store::open(store_dir, &error);
    if (!opened) __builtin_trap();
    return opened;
  }();
  static murknode::node_context node(options, *store);
  static const std::set<std::string> kept = [] {
    murknode::set_log_level(0);
    using namespace std::string_view_literals;
    exchange(node, "\0\0\0\2ClientPut\nURI=KSK@small\nDataLength=5\nData\nhello"sv);
    exchange(node,
             "\0\0\0\2ClientPut\nURI=KSK@meta\nDataLength=1e\nMetadataLength=e\nData\n"
             "Revision=1\nEnd\nabcdefghijklmnop"sv);
    return folder_names(store_dir);
  }();

  const std::string_view sent(reinterpret_cast<const char*>(data), std::min<size_t>(size, 65536));
  fuzz::require(well_formed(exchange(node, sent)));

  for (const std::string& name : folder_names(store_dir)) {
    if (kept.count(name) == 0) unlink((store_dir + "/" + name).c_str());
  }
  return 0;
}
