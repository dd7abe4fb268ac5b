// Key insertion with ClientPut: from memory, or from the temporary files of a
// key opened for writing (mwpOpenKey/mwpCloseKey in write mode, retrieval.h).
// Split-file insertion is in split_insert.h. Each call runs on a handle of
// its caller's; many threads may insert at once.
#ifndef MURK_NODELIB_INSERTION_H
#define MURK_NODELIB_INSERTION_H

#include "nodelib/handle.h"

namespace mwp {

// Inserts data (dataLength bytes, may be null when 0) with optional metadata
// text at uri (sent unchanged: strip "murkway:" first). Returns 0 when the
// node answered Success or KeyCollision (replyUri then holds the key), else -1.
int mwpPutKeyFromMem(NodeHandle* handle, const char* uri, const char* data,
                     const char* metadata, int dataLength);

// For messages: the header name of a reply code in a handle's lastReply
// ("Success", "KeyCollision", "Failed", ...), "no reply" for 0, "an unknown
// reply" for anything else.
const char* mwpReplyName(int code);

}  // namespace mwp

#endif  // MURK_NODELIB_INSERTION_H
