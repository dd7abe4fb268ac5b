// Key retrieval: ClientGet, metadata, redirects, date-based redirects and
// "//" paths into manifests, then the key's data piece by piece. Each handle
// is used by one thread; many handles may fetch at once.
#ifndef MURK_NODELIB_RETRIEVAL_H
#define MURK_NODELIB_RETRIEVAL_H

#include "nodelib/handle.h"

namespace mwp {

// Opens a key. Read mode: walks redirects and paths to the wanted document,
// leaving the handle on its data (document, mimeType, dataLength set).
// Write mode: prepares the temporary files of an insertion. Returns 0 or -1;
// a failed open leaves no connection.
int mwpOpenKey(NodeHandle* handle, const char* key, int mode);
// Copies up to length data bytes; 0 at the end or for length <= 0. Fewer
// than asked only when the node stopped sending.
int mwpReadKey(NodeHandle* handle, char* buffer, int length);
// As mwpReadKey, but once some bytes are copied it returns them rather than
// wait for more: fewer than asked also when the node has sent nothing more
// yet. For a caller that passes the data on as it comes, in large pieces.
int mwpReadKeyReady(NodeHandle* handle, char* buffer, int length);
// Read mode: drops the connection, 0. Write mode: inserts (see insertion.h).
// Nothing open: -1.
int mwpCloseKey(NodeHandle* handle);
// Opens, reads the whole data into a new buffer (the bytes read and a zero
// after them; release with std::free) and closes. Returns the count, fewer
// than dataLength when the node stopped sending, 0 for an empty key (nothing
// allocated), -1 when the key cannot be opened. Memory follows the bytes that
// arrive, not the length the node announced. metadataOut is set to null when
// given.
int mwpGetKeyToMem(NodeHandle* handle, const char* key, char** dataOut,
                   char** metadataOut);

}  // namespace mwp

#endif  // MURK_NODELIB_RETRIEVAL_H
