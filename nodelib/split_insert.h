// Split-file insertion: a file cut into chunks inserted as CHKs by threads of
// a process-wide manager, then a manifest at the caller's key.
#ifndef MURK_NODELIB_SPLIT_INSERT_H
#define MURK_NODELIB_SPLIT_INSERT_H

#include "nodelib/handle.h"

namespace mwp {

// Inserts the file at path as a split file whose manifest goes to uri. Blocks
// until the job ends; the handle carries the job meanwhile. 0 or -1.
int mwpInsSplitFile(NodeHandle* handle, const char* uri, const char* path);
// Sets the chunk-thread limit; refused (logged) once the manager runs. 0.
int mwpSetSplitThreads(int threads);
// Sets the chunk size (not while a job runs); returns it.
int mwpSetSplitChunkSize(int size);

}  // namespace mwp

#endif  // MURK_NODELIB_SPLIT_INSERT_H
