// Key data into a pipe: the DataChunk heads are read as every reply is, by
// the reply reader, and only the payload between them is spliced from the
// node socket. Waiting follows the connection layer's deadlines; what the
// caller does with the pipe is its own.
#include "nodelib/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "nodelib/internal.h"

namespace mwp {

namespace {

// The size of a DataChunk head before the first has been read:
// "DataChunk\nLength=4000\nData\n". A guess that is too long only puts a few
// payload bytes through memory.
constexpr int typicalChunkHeadBytes = 27;

// Writes up to count held bytes into pipe. The count written, or an
// MwpSpliceResult.
int _mwpWriteHeld(int pipe, const char* bytes, int count) {
  for (;;) {
    const ssize_t n = ::write(pipe, bytes, static_cast<size_t>(count));
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return mwpSplicePipeFull;
    if (n == 0) errno = EIO;
    return mwpSpliceUnusable;
  }
}

// Moves up to count bytes (no more than the current payload holds) of the
// payload on the connection into pipe: first what the read-ahead holds, then
// from the socket.
int _mwpMovePayload(NodeHandle* handle, int pipe, int count) {
  HandleInternals& lib = *handle->lib;
  const int ahead = lib.readAheadEnd - lib.readAheadStart;
  if (ahead > 0) {
    const int n =
        _mwpWriteHeld(pipe, lib.readAhead.get() + lib.readAheadStart, std::min(count, ahead));
    if (n > 0) lib.readAheadStart += n;
    return n;
  }
  if (_mwpWaitEnded(handle)) {
    lib.payloadLeft = 0;
    return 0;
  }
  bool waited = false;
  for (;;) {
    // The socket does not block: the node's bytes are taken as they are,
    // and the wait with its deadline comes only when there are none.
    const ssize_t n = ::splice(lib.socket.get(), nullptr, pipe, nullptr,
                               static_cast<size_t>(count), SPLICE_F_MOVE);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      handle->failure = mwpFailBroken;
      lib.payloadLeft = 0;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The node had something to give, yet nothing moved: the pipe is full.
      if (waited) return mwpSplicePipeFull;
      if (_mwpWaitForNodeData(handle) < 0) {
        lib.payloadLeft = 0;
        return 0;
      }
      waited = true;
      continue;
    }
    // Whatever else failed, a read goes on from here: on a broken
    // connection it ends the data as it would have without the pipe.
    return mwpSpliceUnusable;
  }
}

// Lets the connection's reads be tried before their waits; false when the
// socket cannot be made non-blocking (nothing is then spliced, as a blocking
// splice would wait for the node without a deadline).
bool _mwpReadFirst(HandleInternals& lib) {
  if (lib.readsFirst) return true;
  const int flags = ::fcntl(lib.socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(lib.socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  lib.readsFirst = true;
  return true;
}

}  // namespace

int mwpSpliceKey(NodeHandle* handle, int pipe, int count) {
  if (count <= 0 || (handle->openMode & mwpModeRead) == 0) return 0;
  const int left = handle->dataLength - handle->dataDelivered;
  if (left <= 0) return 0;
  count = std::min(count, left);
  HandleInternals& lib = *handle->lib;
  if (lib.chunk) {
    // A DataChunk the reply reader took whole comes first, as for a read.
    const int available = static_cast<int>(lib.chunkEnd - lib.chunkCursor);
    const int n = _mwpWriteHeld(pipe, lib.chunkCursor, std::min(count, available));
    if (n <= 0) return n;
    lib.chunkCursor += n;
    if (lib.chunkCursor == lib.chunkEnd) {
      lib.chunk.reset();
      lib.chunkCursor = nullptr;
      lib.chunkEnd = nullptr;
    }
    handle->dataDelivered += n;
    return n;
  }
  if (!_mwpReadFirst(lib)) return mwpSpliceUnusable;
  for (;;) {
    if (lib.payloadLeft > 0) {
      const int n = _mwpMovePayload(handle, pipe, std::min(count, lib.payloadLeft));
      if (n > 0) {
        lib.payloadLeft -= n;
        handle->dataDelivered += n;
      }
      return n;
    }
    // The next head is read with no more than the last one took, so the
    // payload behind it stays on the socket for the splice.
    lib.readAheadFill = lib.chunkHeadBytes > 0 ? lib.chunkHeadBytes : typicalChunkHeadBytes;
    lib.streamPayload = true;
    const int reply = _mwpRecvResponse(handle);
    lib.streamPayload = false;
    lib.readAheadFill = mwpReadAheadSize;
    if (reply != mwpReplyDataChunk) {
      lib.payloadLeft = 0;
      return 0;
    }
  }
}

int mwpDataChunkLength(const NodeHandle* handle) { return handle->lib->chunkLength; }

}  // namespace mwp
