// Split-file insertion: a file cut into chunks inserted as CHKs by threads of
// a process-wide manager, then a manifest at the caller's key.
//
// Threads: any thread may call mwpInsSplitFile on a handle of its own; the
// manager (started by mwpStartup through _mwpInitSplit) and its chunk threads
// do the work. The settings below belong to start-up.
#ifndef MURK_NODELIB_SPLIT_INSERT_H
#define MURK_NODELIB_SPLIT_INSERT_H

#include "nodelib/handle.h"

namespace mwp {

// Inserts the file at path as a split file whose manifest goes to uri. The
// manifest's Info.Format is the MIME type of uri's extension; when uri has no
// extension the table knows, the type of path's extension (uri's
// "text/plain" when path has none known either). Blocks until the job ends
// and the manager has let go of it; the handle carries the job meanwhile and
// holds the manifest's key in replyUri after a 0. Returns 0 or -1: a path
// that is not a readable regular file, a chunk or the manifest refused, or a
// library that was not started (the reason is logged).
int mwpInsSplitFile(NodeHandle* handle, const char* uri, const char* path);
// The same with the manifest's Info.Format given by the caller (a single
// line of text); null chooses as mwpInsSplitFile does.
int mwpInsSplitFileAs(NodeHandle* handle, const char* uri, const char* path,
                      const char* mimeType);
// Sets the chunk-thread limit (at least 1); refused (logged) once the manager
// runs. Returns 0.
int mwpSetSplitThreads(int threads);
// Sets the chunk size (at least 1 byte) for jobs handed over from now on;
// jobs already running keep theirs. Returns the size in force.
int mwpSetSplitChunkSize(int size);

// Chunks of the split file being inserted on handle that the node already
// holds: 0 when mwpInsSplitFile starts a job on the handle, up to its chunk
// count. Another thread may ask while mwpInsSplitFile runs (a progress
// display); the handle must outlive the question.
int mwpSplitProgress(const NodeHandle* handle);

// The split manifests' MIME table: the type of the extension of name's last
// path part, "text/plain" when that part has no ".", null for an extension
// the table lacks. The text is static. Any thread may ask.
const char* mwpMimeType(const char* name);

}  // namespace mwp

#endif  // MURK_NODELIB_SPLIT_INSERT_H
