// Key data moved without a copy through this process: the DataChunk payload
// of a key open for reading goes from the node connection into a pipe with
// splice(2), for a caller that moves it on from the pipe the same way. The
// DataChunk framing stays the library's: the caller sees only data bytes.
// A handle is used by one thread at a time, as for mwpReadKey.
#ifndef MURK_NODELIB_SPLICE_H
#define MURK_NODELIB_SPLICE_H

#include "nodelib/handle.h"

namespace mwp {

// Results of mwpSpliceKey besides a count of bytes moved (> 0) and 0 (the end
// of the data, as mwpReadKey's 0). Nothing moved for either.
enum MwpSpliceResult : int {
  // splice(2) or write(2) into the pipe failed with errno (EINVAL: this pipe
  // or connection cannot be spliced; EPIPE: the pipe's reader has gone). The
  // handle is as it was: mwpReadKey goes on from the same byte.
  mwpSpliceUnusable = -1,
  // A pipe opened with O_NONBLOCK has no room: empty it and call again.
  mwpSplicePipeFull = -2,
};

// Moves up to count data bytes of the key open for reading on handle into
// pipe (the write end of a pipe), in order, and counts them in dataDelivered
// exactly as mwpReadKey would have copied them: a caller may go from one to
// the other between calls. Bytes the library has already read ahead go in
// with write(2), the rest straight from the node socket with splice(2); no
// more is taken from the socket than the current DataChunk's payload still
// holds, so no head of the next one reaches the pipe. Waits for the node as
// mwpReadKey does (idle deadline, watched descriptor), and for room in a
// pipe that blocks, without end: whoever drains the pipe must close it when
// it stops. From the first call on, the node connection does not block; it
// is only read from after a key's data has begun. Returns the count moved,
// 0 at the end of the data or when the node stopped sending (failure says
// why), or an MwpSpliceResult.
int mwpSpliceKey(NodeHandle* handle, int pipe, int count);

// The payload length the node announced for the last DataChunk read on
// handle (0 before the first of the open key). Splicing costs calls per
// DataChunk where copying takes several chunks at once: a caller may pick
// its way by it.
int mwpDataChunkLength(const NodeHandle* handle);

}  // namespace mwp

#endif  // MURK_NODELIB_SPLICE_H
