// The node side of MWP. Each message is read whole (bounded lines, bounded
// field count), judged, and answered with the replies the client library
// reads: NodeHello, DataFound and its DataChunk stream, Success,
// KeyCollision and the failure replies. Reply texts are the constants below.
#include "node/protocol.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "node/keys.h"
#include "node/log.h"
#include "node/wire.h"

namespace murknode {

namespace {

constexpr std::string_view id_bytes{"\0\0\0\2", 4};

constexpr std::string_view node_hello = "NodeHello\nProtocol=1.2\nNode=murknode,1.0\nEndMessage\n";
constexpr std::string_view pending_message = "Pending\nEndMessage\n";
constexpr std::string_view restarted_message = "Restarted\nEndMessage\n";
constexpr std::string_view data_not_found = "DataNotFound\nEndMessage\n";
constexpr std::string_view route_not_found = "RouteNotFound\nEndMessage\n";
constexpr std::string_view size_error = "SizeError\nEndMessage\n";
constexpr std::string_view hello_refused = "hello refused by request";
constexpr std::string_view put_refused = "refused by request";

// Bytes of the key read from the store, or received from a client, per call:
// large pieces keep the per-byte cost to a few copies.
constexpr size_t piece_bytes = 1 << 20;
// DataChunk messages sent per sendmsg: two iovecs each stay within IOV_MAX.
constexpr size_t chunks_per_send = 256;
constexpr size_t chunk_head_bytes = 48;

// What the closing handshake reads and drops at most, and for how long.
constexpr size_t finish_discard_bytes = 64u << 20;
constexpr int finish_wait_ms = 2000;

std::string reply_with_reason(std::string_view name, std::string_view reason) {
  return std::string(name) + "\nReason=" + std::string(reason) + "\nEndMessage\n";
}

std::string reply_with_uri(std::string_view name, std::string_view uri) {
  return std::string(name) + "\nURI=" + std::string(uri) + "\nEndMessage\n";
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIx64, value);
  return text;
}

// A field value in hexadecimal: 1 to 16 digits of either case, nothing else.
std::optional<uint64_t> parse_hex(std::string_view text) {
  if (text.size() > 16) return std::nullopt;
  return base::parse_hex(text);
}

// Why a key cannot be fetched; empty when it can.
std::string_view fetch_problem(const node_key& key) {
  if (key.body.empty()) return "empty key";
  if (key.kind == key_kind::ssk && !key.has_slash) return "SSK key without /name";
  return "";
}

// Why a key cannot be inserted; empty when it can. A CHK or an SSK without
// a body is named by the node: from the content, or with a new key pair.
std::string_view insert_problem(const node_key& key) {
  if (key.kind == key_kind::ksk && key.body.empty()) return "empty key";
  if (key.kind == key_kind::ssk && !key.body.empty() && !key.has_slash) {
    return "SSK key without /name";
  }
  return "";
}

// Counts this connection among those inside a ClientGet or ClientPut, from
// its header until its answer has been handed to the socket. Released before
// the closing handshake: a client that limits its parallel requests opens the
// next one as soon as it has read an answer, and must not be counted twice.
class in_flight_mark {
 public:
  explicit in_flight_mark(std::atomic<int>& count)
      : count_(count), value_(count.fetch_add(1) + 1) {}
  ~in_flight_mark() { release(); }
  in_flight_mark(const in_flight_mark&) = delete;
  in_flight_mark& operator=(const in_flight_mark&) = delete;
  // The count right after this connection joined it.
  int value() const { return value_; }
  void release() {
    if (!released_) count_.fetch_sub(1);
    released_ = true;
  }

 private:
  std::atomic<int>& count_;
  int value_;
  bool released_ = false;
};

enum class fields_result { ok, ended, too_long, malformed };

struct message_fields {
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the last field of that name.
  std::optional<std::string_view> get(std::string_view name) const {
    std::optional<std::string_view> value;
    for (const auto& field : fields) {
      if (field.first == name) value = field.second;
    }
    return value;
  }
};

// Reads name=value lines up to the line equal to terminator.
fields_result read_fields(socket_reader& in, std::string_view terminator, message_fields* out) {
  std::string line;
  for (int lines = 0; lines <= max_field_lines; ++lines) {
    switch (in.read_line(&line, max_line_bytes)) {
      case line_result::ok:
        break;
      case line_result::too_long:
        return fields_result::too_long;
      case line_result::end:
      case line_result::failed:
        return fields_result::ended;
    }
    if (line == terminator) return fields_result::ok;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return fields_result::malformed;
    out->fields.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  return fields_result::malformed;
}

std::string_view fields_problem(fields_result result) {
  switch (result) {
    case fields_result::ok:
      return "";
    case fields_result::ended:
      return "message ends early";
    case fields_result::too_long:
      return "line too long";
    case fields_result::malformed:
      return "malformed field line";
  }
  return "";
}

// One connection's exchange with its client.
class exchange {
 public:
  exchange(node_context& node, int fd)
      : node_(node), fd_(fd), in_(fd), paced_(!node.options.delay_keys) {}

  void run();

 private:
  void serve_hello();
  void serve_get();
  void serve_put();

  // Sends reply after the configured delay and progress messages. False when
  // the peer went away or the node is stopping.
  bool send_reply(std::string_view reply);
  // Answers FormatError with a reason and ends the connection.
  void refuse(std::string_view reason);
  void finish() { finish_connection(fd_, finish_discard_bytes, finish_wait_ms); }
  // Receives length bytes of a put's payload, handing each piece to sink.
  // False when the peer ends or fails first, or sink fails.
  template <typename Sink>
  bool receive_payload(uint64_t length, Sink&& sink);
  // Streams the stored key as DataChunk messages, cut where --cut-after says.
  std::string_view stream_key(const stored_key& key);

  node_context& node_;
  int fd_;
  socket_reader in_;
  // Whether --delay-ms holds this exchange's reply: always, unless
  // --delay-keys names the ClientGets it holds.
  bool paced_;
};

bool exchange::send_reply(std::string_view reply) {
  if (paced_ && node_.options.delay_ms > 0 && !node_.pause(node_.options.delay_ms)) return false;
  if (node_.stopping.load()) return false;
  std::string text;
  for (uint64_t i = 0; i < node_.options.restarted; ++i) text += restarted_message;
  for (uint64_t i = 0; i < node_.options.pending; ++i) text += pending_message;
  text += reply;
  return send_all(fd_, text);
}

void exchange::refuse(std::string_view reason) {
  node_log(log_requests, "FormatError: %s", std::string(reason).c_str());
  // No pacing: a broken message is answered at once.
  send_all(fd_, reply_with_reason("FormatError", reason));
  finish();
}

void exchange::run() {
  char id[4];
  size_t have = 0;
  while (have < sizeof id) {
    const ssize_t got = in_.read_some(id + have, sizeof id - have);
    if (got <= 0) return;  // gone before saying anything
    have += static_cast<size_t>(got);
  }
  if (std::string_view(id, sizeof id) != id_bytes) {
    refuse("missing identification bytes");
    return;
  }
  std::string header;
  switch (in_.read_line(&header, max_line_bytes)) {
    case line_result::ok:
      break;
    case line_result::too_long:
      refuse("line too long");
      return;
    case line_result::end:
    case line_result::failed:
      return;
  }
  if (header == "ClientHello") {
    serve_hello();
  } else if (header == "ClientGet") {
    serve_get();
  } else if (header == "ClientPut") {
    serve_put();
  } else {
    refuse("unknown message '" + loggable(header) + "'");
  }
}

void exchange::serve_hello() {
  message_fields message;
  const fields_result result = read_fields(in_, "EndMessage", &message);
  if (result != fields_result::ok) return refuse(fields_problem(result));
  const uint64_t number = node_.hellos_seen.fetch_add(1) + 1;
  node_log(log_requests, "ClientHello");
  const bool refused = number <= node_.options.fail_hellos;
  if (send_reply(refused ? reply_with_reason("Failed", hello_refused) : std::string(node_hello))) {
    finish();
  }
}

void exchange::serve_get() {
  in_flight_mark mark(node_.in_flight);
  message_fields message;
  const fields_result result = read_fields(in_, "EndMessage", &message);
  if (result != fields_result::ok) return refuse(fields_problem(result));
  const std::optional<std::string_view> uri = message.get("URI");
  if (!uri) return refuse("no URI");
  const std::string shown = loggable(*uri);
  if (node_.options.delay_keys && uri->substr(0, node_.options.delay_keys->size()) ==
                                      *node_.options.delay_keys) {
    paced_ = true;
  }
  node_log(log_requests, "ClientGet %s in-flight=%d", shown.c_str(), mark.value());

  std::string_view outcome;
  std::string reply;
  stored_key key;
  std::string reason;
  const uint64_t number = node_.gets_seen.fetch_add(1) + 1;
  const std::optional<node_key> parsed = parse_node_key(*uri, &reason);
  if (fraction_selects(node_.options.route_not_found, number)) {
    outcome = "RouteNotFound";
    reply = route_not_found;
  } else if (!parsed) {
    outcome = "URIError";
    reply = reply_with_reason("URIError", reason);
  } else if (const std::string_view problem = fetch_problem(*parsed); !problem.empty()) {
    outcome = "URIError";
    reply = reply_with_reason("URIError", problem);
  } else {
    switch (node_.store.lookup(parsed->canonical, &key)) {
      case lookup_result::found:
        outcome = "DataFound";
        reply = "DataFound\nDataLength=" + hex(key.total_bytes) + "\n";
        if (key.metadata_bytes > 0) {
          reply += "MetadataLength=" + hex(key.metadata_bytes) + "\n";
        }
        reply += "EndMessage\n";
        break;
      case lookup_result::not_found:
        outcome = "DataNotFound";
        reply = data_not_found;
        break;
      case lookup_result::damaged:
      case lookup_result::failed:
        outcome = "Failed";
        reply = reply_with_reason("Failed", "stored key cannot be read");
        break;
    }
  }
  if (!send_reply(reply)) {
    node_log(log_requests, "done %s aborted", shown.c_str());
    return;
  }
  if (outcome == "DataFound") outcome = stream_key(key);
  // Out of the count before the line that says so: a reader of the log that
  // has seen "done" knows this request no longer counts.
  mark.release();
  node_log(log_requests, "done %s %.*s", shown.c_str(), static_cast<int>(outcome.size()),
           outcome.data());
  if (outcome != "aborted") finish();
}

std::string_view exchange::stream_key(const stored_key& key) {
  const uint64_t chunk = node_.options.chunk_bytes;
  const uint64_t total = key.total_bytes;
  const uint64_t limit = std::min(total, node_.options.cut_after.value_or(total));
  // Pieces hold whole chunks, so no DataChunk straddles two reads.
  const uint64_t chunks_per_piece = std::clamp<uint64_t>(piece_bytes / chunk, 1, chunks_per_send);
  const uint64_t piece = std::min(chunks_per_piece * chunk, std::max<uint64_t>(limit, 1));
  std::vector<char> bytes(piece);
  std::vector<char> heads(chunks_per_piece * chunk_head_bytes);
  std::vector<iovec> iov(2 * chunks_per_piece);

  uint64_t position = 0;
  while (position < limit) {
    if (node_.stopping.load()) return "aborted";
    const uint64_t want = std::min(piece, limit - position);
    size_t have = 0;
    while (have < want) {
      const ssize_t got = ::pread(key.file.get(), bytes.data() + have, want - have,
                                  static_cast<off_t>(key.offset + position + have));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        node_log(log_errors, "cannot read a stored key: %s",
                 got == 0 ? "file shorter than its head says" : "read error");
        return "aborted";
      }
      have += static_cast<size_t>(got);
    }
    size_t vectors = 0;
    for (uint64_t offset = 0; offset < want; offset += chunk) {
      // The head announces the whole chunk even when the cut falls inside
      // it: a cut stream ends in the middle of a payload, as a vanishing
      // node's would.
      const uint64_t length = std::min(chunk, total - position - offset);
      const uint64_t sent = std::min(length, want - offset);
      char* head = heads.data() + (vectors / 2) * chunk_head_bytes;
      const int head_length =
          std::snprintf(head, chunk_head_bytes, "DataChunk\nLength=%" PRIx64 "\nData\n", length);
      iov[vectors++] = iovec{head, static_cast<size_t>(head_length)};
      iov[vectors++] = iovec{bytes.data() + offset, static_cast<size_t>(sent)};
    }
    if (!send_vector(fd_, iov.data(), vectors)) return "aborted";
    position += want;
  }
  return limit < total ? "cut" : "DataFound";
}

template <typename Sink>
bool exchange::receive_payload(uint64_t length, Sink&& sink) {
  std::vector<char> buffer(std::min<uint64_t>(std::max<uint64_t>(length, 1), piece_bytes));
  while (length > 0) {
    const ssize_t got = in_.read_some(buffer.data(), std::min<uint64_t>(length, buffer.size()));
    if (got <= 0) return false;
    if (!sink(buffer.data(), static_cast<size_t>(got))) return false;
    length -= static_cast<uint64_t>(got);
  }
  return true;
}

void exchange::serve_put() {
  in_flight_mark mark(node_.in_flight);
  message_fields message;
  const fields_result result = read_fields(in_, "Data", &message);
  if (result != fields_result::ok) return refuse(fields_problem(result));
  const std::optional<std::string_view> uri = message.get("URI");
  const std::optional<std::string_view> data_length = message.get("DataLength");
  const std::optional<std::string_view> metadata_length = message.get("MetadataLength");
  if (!uri) return refuse("no URI");
  if (!data_length) return refuse("no DataLength");
  const std::optional<uint64_t> total = parse_hex(*data_length);
  const std::optional<uint64_t> metadata =
      metadata_length ? parse_hex(*metadata_length) : std::optional<uint64_t>(0);
  if (!total) return refuse("DataLength is not hexadecimal");
  if (!metadata) return refuse("MetadataLength is not hexadecimal");
  if (*metadata > *total) return refuse("MetadataLength exceeds DataLength");
  const std::string shown = loggable(*uri);
  node_log(log_requests, "ClientPut %s in-flight=%d", shown.c_str(), mark.value());

  auto answer = [&](std::string_view outcome, std::string_view reply) {
    const bool sent = send_reply(reply);
    mark.release();
    node_log(log_requests, "done %s %.*s", shown.c_str(), static_cast<int>(outcome.size()),
             outcome.data());
    if (sent) finish();
  };
  auto discard = [](const char*, size_t) { return true; };
  auto peer_left = [&]() {
    node_log(log_requests, "done %s aborted: the client sent less than DataLength", shown.c_str());
    send_all(fd_, reply_with_reason("FormatError", "data ends before DataLength"));
  };

  if (*total > node_.options.max_put_bytes) {
    node_log(log_requests, "done %s SizeError", shown.c_str());
    // Answered before the data, which is then read and dropped for a while
    // so the client sees the reply rather than a reset.
    const bool sent = send_reply(size_error);
    mark.release();
    if (sent) finish();
    return;
  }
  const uint64_t number = node_.puts_seen.fetch_add(1) + 1;
  std::string reason;
  std::optional<node_key> key = parse_node_key(*uri, &reason);
  std::string refusal;
  if (number == node_.options.fail_put) {
    refusal = reply_with_reason("Failed", put_refused);
  } else if (!key) {
    refusal = reply_with_reason("URIError", reason);
  } else if (const std::string_view problem = insert_problem(*key); !problem.empty()) {
    refusal = reply_with_reason("URIError", problem);
  } else if (key->kind != key_kind::chk && !key->body.empty() &&
             node_.store.contains(key->canonical)) {
    refusal = reply_with_uri("KeyCollision", key->canonical);
  }
  if (!refusal.empty()) {
    // The client sends all its data before it reads: take it, then answer.
    if (!receive_payload(*total, discard)) return peer_left();
    const std::string_view name(refusal.data(), refusal.find('\n'));
    return answer(name, refusal);
  }

  std::string public_key;
  std::string private_key;
  if (key->kind == key_kind::ssk && key->body.empty()) {
    if (!make_ssk_pair(&public_key, &private_key)) {
      if (!receive_payload(*total, discard)) return peer_left();
      return answer("Failed", reply_with_reason("Failed", "no randomness for a key pair"));
    }
    key->body = public_key;
    key->canonical = "SSK@" + public_key + "/" + key->name;
  }

  std::unique_ptr<key_writer> writer = node_.store.begin_key(*metadata, *total, &reason);
  content_digest digest;
  digest.start(*metadata);
  bool write_failed = writer == nullptr;
  int write_error = 0;
  auto keep = [&](const char* bytes, size_t length) {
    if (key->kind == key_kind::chk) digest.add(bytes, length);
    // Past a failed write the rest is still read, so the client gets its
    // Failed reply instead of a reset.
    if (!write_failed && writer->append(bytes, length) != 0) {
      write_error = errno;
      write_failed = true;
    }
    return true;
  };
  if (!receive_payload(*total, keep)) return peer_left();
  if (write_failed) {
    if (writer) reason = "cannot write key: " + error_text(write_error);
    node_log(log_errors, "cannot store %s: %s", shown.c_str(), reason.c_str());
    return answer("Failed", reply_with_reason("Failed", "cannot store key"));
  }
  if (key->kind == key_kind::chk) {
    const std::string body = digest.finish();
    if (body.empty()) {
      return answer("Failed", reply_with_reason("Failed", "cannot compute the key"));
    }
    if (!key->body.empty() && key->body != body) {
      return answer("URIError", reply_with_reason("URIError", "CHK does not match the content"));
    }
    key->body = body;
    key->canonical = "CHK@" + body;
  }
  switch (writer->commit(key->canonical, &reason)) {
    case commit_result::stored: {
      std::string reply = "Success\nURI=" + key->canonical + "\n";
      if (!private_key.empty()) {
        reply += "PublicKey=" + public_key + "\nPrivateKey=" + private_key + "\n";
      }
      reply += "EndMessage\n";
      return answer("Success", reply);
    }
    case commit_result::exists:
      return answer("KeyCollision", reply_with_uri("KeyCollision", key->canonical));
    case commit_result::failed:
      node_log(log_errors, "cannot store %s: %s", shown.c_str(), reason.c_str());
      return answer("Failed", reply_with_reason("Failed", "cannot store key"));
  }
}

}  // namespace

bool node_context::pause(uint64_t ms) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return !stop_signal_.wait_for(lock, std::chrono::milliseconds(ms),
                                [this] { return stopping.load(); });
}

void node_context::request_stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stopping.store(true);
  }
  stop_signal_.notify_all();
}

void serve_connection(node_context& node, int fd) { exchange(node, fd).run(); }

}  // namespace murknode
