// The node reply reader: reads one MWP reply from a handle's connection,
// recognises it by its header line, stores its fields in the handle and
// returns the reply code; turns the DataChunk stream after a DataFound into a
// plain byte stream. Opening connections and sending is left to connection.cc.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/growing_buffer.h"
#include "base/hex.h"
#include "nodelib/internal.h"

namespace mwp {

namespace {

constexpr int protocol_limit = 63;
constexpr int node_description_limit = 255;
constexpr int key_text_limit = 127;
constexpr int reason_limit = 255;
// A DataChunk's buffer starts at most this big and grows only as payload
// actually arrives, so a Length the node does not follow up with bytes never
// reserves memory.
constexpr int chunk_first_allocation = 1 << 20;

constexpr std::string_view end_message = "EndMessage";

// Reads the next line into `line`; false when the connection ended first.
bool _mwpNextReplyLine(NodeHandle* handle, char* line) {
  return _mwpReadLine(handle, line) == 0;
}

// True when `line` starts with `name` (which includes its "="); `value` then
// holds the rest of the line.
bool _mwpFieldValue(const char* line, std::string_view name, std::string_view* value) {
  const std::string_view text(line);
  if (text.substr(0, name.size()) != name) return false;
  *value = text.substr(name.size());
  return true;
}

void _mwpStoreCut(std::string* target, std::string_view value, int limit) {
  target->assign(value.substr(0, static_cast<size_t>(limit)));
}

// A reply handler reads the lines after the header (`line` is the reader's
// 2048-byte buffer) and stores the fields it knows. It returns the reply's
// code once its end was read, or mwpReplyBroken when the connection ended
// inside the message.
using ReplyHandler = int (*)(NodeHandle* handle, char* line, int code);

int _mwpReadNodeHello(NodeHandle* handle, char* line, int code) {
  std::string_view value;
  while (_mwpNextReplyLine(handle, line)) {
    if (line == end_message) return code;
    if (_mwpFieldValue(line, "Protocol=", &value)) {
      _mwpStoreCut(&handle->protocol, value, protocol_limit);
    } else if (_mwpFieldValue(line, "Node=", &value)) {
      _mwpStoreCut(&handle->nodeDescription, value, node_description_limit);
    }
  }
  return mwpReplyBroken;
}

// Success and KeyCollision.
int _mwpReadKeyReply(NodeHandle* handle, char* line, int code) {
  std::string_view value;
  while (_mwpNextReplyLine(handle, line)) {
    if (line == end_message) return code;
    if (_mwpFieldValue(line, "URI=", &value)) {
      _mwpStoreCut(&handle->replyUri, value, key_text_limit);
    } else if (_mwpFieldValue(line, "PublicKey=", &value)) {
      _mwpStoreCut(&handle->publicKey, value, key_text_limit);
    } else if (_mwpFieldValue(line, "PrivateKey=", &value)) {
      _mwpStoreCut(&handle->privateKey, value, key_text_limit);
    }
  }
  return mwpReplyBroken;
}

int _mwpReadDataFound(NodeHandle* handle, char* line, int code) {
  handle->lib->metadataLength = 0;
  handle->lib->chunkLength = 0;
  handle->lib->payloadLeft = 0;
  handle->lib->chunk.reset();
  handle->lib->chunkCursor = nullptr;
  handle->lib->chunkEnd = nullptr;
  int total = 0;
  int metadata = 0;
  std::string_view value;
  while (_mwpNextReplyLine(handle, line)) {
    if (line == end_message) {
      // Lengths that cannot describe a key (negative, or more metadata than
      // the whole) would later be used as sizes: the reply counts as broken.
      if (total < 0 || metadata < 0 || metadata > total) {
        mwpLog(mwpLogError,
               "_mwpRecvResponse: DataFound with bad lengths from node: "
               "DataLength=%x MetadataLength=%x",
               static_cast<unsigned>(total), static_cast<unsigned>(metadata));
        handle->lib->metadataLength = 0;
        handle->dataLength = 0;
        handle->dataDelivered = 0;
        return mwpReplyBroken;
      }
      handle->lib->metadataLength = metadata;
      handle->dataLength = total - metadata;
      handle->dataDelivered = 0;
      return code;
    }
    if (_mwpFieldValue(line, "DataLength=", &value)) {
      total = _mwpParseHex(value.data());
    } else if (_mwpFieldValue(line, "MetadataLength=", &value)) {
      metadata = _mwpParseHex(value.data());
      handle->lib->metadataLength = metadata;
    }
  }
  return mwpReplyBroken;
}

// Receives up to `length` payload bytes into a new chunk, growing its buffer
// only as bytes arrive. A stream that ends or fails keeps exactly the bytes
// that did arrive. Returns their count; the chunk is null for 0.
int _mwpReceivePayload(NodeHandle* handle, int length) {
  base::growing_buffer buffer(length, chunk_first_allocation, 0, safeMalloc);
  while (!buffer.full()) {
    int room = 0;
    char* space = buffer.space(&room);
    const int got = _mwpRecv(handle, space, room);
    if (got <= 0) break;
    buffer.added(got);
  }
  const int received = buffer.size();
  handle->lib->chunk = received > 0 ? buffer.release() : nullptr;
  handle->lib->chunkCursor = handle->lib->chunk.get();
  handle->lib->chunkEnd = handle->lib->chunk ? handle->lib->chunk.get() + received : nullptr;
  return received;
}

int _mwpReadDataChunk(NodeHandle* handle, char* line, int code) {
  handle->lib->chunk.reset();
  handle->lib->chunkCursor = nullptr;
  handle->lib->chunkEnd = nullptr;
  int length = 0;
  std::string_view value;
  for (;;) {
    if (!_mwpNextReplyLine(handle, line)) {
      handle->lib->chunkLength = 0;
      return mwpReplyBroken;
    }
    if (std::strncmp(line, "Data", 4) == 0) break;
    if (_mwpFieldValue(line, "Length=", &value)) length = _mwpParseHex(value.data());
  }
  if (length < 0) {
    mwpLog(mwpLogError, "_mwpRecvResponse: DataChunk with bad Length from node: %x",
           static_cast<unsigned>(length));
    handle->lib->chunkLength = 0;
    return mwpReplyBroken;
  }
  if (handle->lib->streamPayload) {
    // _mwpReadRaw takes the payload from the connection itself.
    handle->lib->chunkLength = length;
    handle->lib->payloadLeft = length;
    return code;
  }
  handle->lib->chunkLength = _mwpReceivePayload(handle, length);
  return code;
}

int _mwpAnswerAtOnce(NodeHandle*, char*, int code) { return code; }

// URIError, DataNotFound and RouteNotFound: every detail line is logged under
// the reply's own label; a Reason is kept, for the gateway to show.
int _mwpLogLines(NodeHandle* handle, char* line, int code, const char* label) {
  std::string_view value;
  while (_mwpNextReplyLine(handle, line)) {
    if (line == end_message) return code;
    mwpLog(mwpLogCritical, "%s: %s", label, line);
    if (_mwpFieldValue(line, "Reason=", &value)) {
      _mwpStoreCut(&handle->reason, value, reason_limit);
    }
  }
  return mwpReplyBroken;
}
int _mwpReadUriError(NodeHandle* handle, char* line, int code) {
  return _mwpLogLines(handle, line, code, "URIerror");
}
int _mwpReadDataNotFound(NodeHandle* handle, char* line, int code) {
  return _mwpLogLines(handle, line, code, "DataNotFound");
}
int _mwpReadRouteNotFound(NodeHandle* handle, char* line, int code) {
  return _mwpLogLines(handle, line, code, "RouteNotFound");
}

int _mwpReadFailed(NodeHandle* handle, char* line, int code) {
  std::string_view value;
  while (_mwpNextReplyLine(handle, line)) {
    if (line == end_message) return code;
    if (_mwpFieldValue(line, "Reason=", &value)) {
      _mwpStoreCut(&handle->reason, value, reason_limit);
    } else if (_mwpFieldValue(line, "URI=", &value)) {
      _mwpStoreCut(&handle->replyUri, value, key_text_limit);
    }
  }
  return mwpReplyBroken;
}

struct ReplyRow {
  const char* header;  // compared exactly, case included
  int code;
  ReplyHandler handler;
};

const ReplyRow reply_table[] = {
    {"NodeHello", mwpReplyNodeHello, _mwpReadNodeHello},
    {"Success", mwpReplySuccess, _mwpReadKeyReply},
    {"DataFound", mwpReplyDataFound, _mwpReadDataFound},
    {"DataChunk", mwpReplyDataChunk, _mwpReadDataChunk},
    {"FormatError", mwpReplyFormatError, _mwpAnswerAtOnce},
    {"URIError", mwpReplyUriError, _mwpReadUriError},
    {"DataNotFound", mwpReplyDataNotFound, _mwpReadDataNotFound},
    {"RouteNotFound", mwpReplyRouteNotFound, _mwpReadRouteNotFound},
    {"KeyCollision", mwpReplyKeyCollision, _mwpReadKeyReply},
    {"SizeError", mwpReplySizeError, _mwpAnswerAtOnce},
    {"Failed", mwpReplyFailed, _mwpReadFailed},
    {nullptr, 0, nullptr},
};

// Hands out up to `count` bytes of the held chunk; releases it once used up.
int _mwpTakeFromChunk(NodeHandle* handle, char* destination, int count) {
  const int available = static_cast<int>(handle->lib->chunkEnd - handle->lib->chunkCursor);
  const int n = available < count ? available : count;
  if (n > 0) std::memcpy(destination, handle->lib->chunkCursor, static_cast<size_t>(n));
  handle->lib->chunkCursor += n;
  if (handle->lib->chunkCursor == handle->lib->chunkEnd) {
    handle->lib->chunk.reset();
    handle->lib->chunkCursor = nullptr;
    handle->lib->chunkEnd = nullptr;
  }
  return n;
}

}  // namespace

int _mwpReadLine(NodeHandle* handle, char line[mwpLineBufferSize]) {
  constexpr int longest = mwpLineBufferSize - 1;
  int length = 0;
  while (length < longest) {
    // Bytes already read ahead are searched for the line's end at once: a
    // receive call per byte took three for every byte of each DataChunk's
    // head.
    const int ahead = handle->lib->readAheadEnd - handle->lib->readAheadStart;
    if (ahead > 0) {
      const char* from = handle->lib->readAhead.get() + handle->lib->readAheadStart;
      const int room = std::min(ahead, longest - length);
      const char* end =
          static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(room)));
      const int n = end != nullptr ? static_cast<int>(end - from) : room;
      std::memcpy(line + length, from, static_cast<size_t>(n));
      length += n;
      handle->lib->readAheadStart += n;
      if (end == nullptr) continue;
      ++handle->lib->readAheadStart;
      line[length] = '\0';
      mwpLog(mwpLogVerbose, "From node: %s", line);
      return 0;
    }
    char byte;
    if (_mwpRecv(handle, &byte, 1) != 1) {
      line[length] = '\0';
      return -1;
    }
    if (byte == '\n') {
      line[length] = '\0';
      mwpLog(mwpLogVerbose, "From node: %s", line);
      return 0;
    }
    line[length++] = byte;
  }
  // The rest of an over-long line is read as the next line.
  mwpLog(mwpLogError, "*** PANIC - BUFFER OVERFLOW IN NODE RESPONSE LINE");
  line[longest] = '\0';
  mwpLog(mwpLogVerbose, "From node: %s", line);
  return 0;
}

int _mwpReadBytes(NodeHandle* handle, char* buffer, int count) {
  int received = 0;
  while (received < count) {
    const int n = _mwpRecv(handle, buffer + received, count - received);
    if (n == 0) break;
    if (n < 0) return -1;
    received += n;
  }
  return received;
}

int _mwpParseHex(const char* text) {
  if (text == nullptr) return 0;
  const std::string_view all(text);
  const std::string_view digits = all.substr(0, base::hex_prefix_length(all));
  if (digits.empty()) return 0;
  const std::optional<uint64_t> value = base::parse_hex(digits);
  // A number no int holds is no length or time the library could use: -1,
  // which every caller refuses, rather than some smaller number.
  if (!value || *value > static_cast<uint64_t>(INT_MAX)) return -1;
  return static_cast<int>(*value);
}

int _mwpRecvResponse(NodeHandle* handle) {
  handle->replyUri.clear();
  handle->publicKey.clear();
  handle->privateKey.clear();

  // The reader's line buffer lives off the stack of the small connection
  // threads.
  thread_local std::string line_storage(mwpLineBufferSize, '\0');
  char* line = line_storage.data();

  // The rest of a payload _mwpReadRaw left on the wire comes before the
  // next reply's header.
  while (handle->lib->payloadLeft > 0) {
    const int n = _mwpRecv(handle, line, std::min(handle->lib->payloadLeft, mwpLineBufferSize));
    if (n <= 0) return mwpReplyNoHeader;
    handle->lib->payloadLeft -= n;
  }

  for (;;) {
    if (_mwpReadLine(handle, line) != 0) return mwpReplyNoHeader;
    if (std::strcmp(line, "Restarted") != 0 && std::strcmp(line, "Pending") != 0) {
      break;
    }
    // Progress messages are skipped whole; the real reply follows them.
    do {
      if (_mwpReadLine(handle, line) != 0) return mwpReplyNoHeader;
    } while (line != end_message);
  }

  // The reply has begun: from here on its pieces each get the idle deadline.
  handle->lib->awaitingReply = false;
  for (const ReplyRow* row = reply_table; row->header != nullptr; ++row) {
    if (std::strcmp(line, row->header) != 0) continue;
    handle->lastReply = row->code;
    return row->handler(handle, line, row->code);
  }
  mwpLog(mwpLogError, "_mwpRecvResponse: illegal reply header from node: '%s'",
         line);
  return mwpReplyIllegal;
}

int _mwpReadRaw(NodeHandle* handle, char* destination, int count, bool readyOnly) {
  if (count <= 0) return 0;
  HandleInternals& lib = *handle->lib;
  int remaining = count;
  // What a DataChunk read by _mwpRecvResponse itself left behind comes first.
  if (lib.chunk) {
    const int n = _mwpTakeFromChunk(handle, destination, remaining);
    destination += n;
    remaining -= n;
  }
  while (remaining > 0) {
    // Bytes in hand go now rather than wait behind a node that pauses.
    if (readyOnly && remaining < count && lib.readAheadStart == lib.readAheadEnd &&
        !_mwpNodeReady(handle)) {
      break;
    }
    if (lib.payloadLeft > 0) {
      // One copy: from the read-ahead, or straight from the socket.
      const int n = _mwpRecv(handle, destination, std::min(remaining, lib.payloadLeft));
      if (n <= 0) {
        lib.payloadLeft = 0;
        break;
      }
      lib.payloadLeft -= n;
      destination += n;
      remaining -= n;
      continue;
    }
    lib.streamPayload = true;
    const int reply = _mwpRecvResponse(handle);
    lib.streamPayload = false;
    if (reply != mwpReplyDataChunk) {
      lib.payloadLeft = 0;
      break;
    }
  }
  return count - remaining;
}

}  // namespace mwp
