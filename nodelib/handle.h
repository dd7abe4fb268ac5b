// The node client library's base: library settings, the NodeHandle through
// which every key access runs, start-up with the node's opening exchange and
// the allocator that waits instead of failing. The levelled log is log.h's.
//
// Threads: a handle is used by one thread at a time. mwpStartup writes the
// library settings before any other thread uses the library; mwpLog and
// safeMalloc may be called from any thread.
#ifndef MURK_NODELIB_HANDLE_H
#define MURK_NODELIB_HANDLE_H

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/growing_buffer.h"
#include "nodelib/key_uri.h"
#include "nodelib/log.h"
#include "nodelib/metadata.h"
#include "nodelib/metadata_cache.h"

namespace mwp {

// Open mode bits of mwpOpenKey; exactly one of read and write.
constexpr int mwpModeRead = 0x100;
constexpr int mwpModeWrite = 0x200;
constexpr int mwpModeMetadata = 0x400;

// Frees what safeMalloc handed out.
using MwpFree = base::free_block;
template <class T>
using MwpBuffer = std::unique_ptr<T[], MwpFree>;

// The library's own part of a handle: the node connection and its read-ahead,
// the reply reader's held DataChunk, the temporary files of a key open for
// writing and the split-file insertion job (internal.h).
struct HandleInternals;

struct NodeHandle;
// Closes what is still open on a handle (a connection, the temporary files
// of a key open for writing, which stay on disk: close the key first) and
// releases it with its metadata.
struct NodeHandleRelease {
  void operator()(NodeHandle* handle) const;
};
// The one owner of a handle. Used by one thread at a time.
using MwpHandle = std::unique_ptr<NodeHandle, NodeHandleRelease>;

// Deadlines of every wait on the node, in milliseconds; 0 waits without end.
// connect: until a connection stands; reply: from a request's send to the
// first byte of its reply (Pending and Restarted messages start it anew);
// idle: between pieces of a reply; hello: mwpStartup's whole NodeHello, from
// the ClientHello's send (a node answers it at once; start-up calls
// mwpStartup before any configuration is read, so there it is always the
// default). Defaults 30 s, 300 s, 120 s and 30 s. Any thread may set and read
// them.
struct MwpDeadlines {
  int connectMs = 30000;
  int replyMs = 300000;
  int idleMs = 120000;
  int helloMs = 30000;
};
void mwpSetDeadlines(const MwpDeadlines& deadlines);
MwpDeadlines mwpGetDeadlines();

// One key access: the hops-to-live and watch its caller sets, and what the
// library reports about the open key and the node's last reply. Text fields
// keep the node's value cut to the limit named beside them. Only
// mwpCreateHandle makes one, and its MwpHandle is the handle's one owner.
struct NodeHandle {
  NodeHandle(const NodeHandle&) = delete;
  NodeHandle& operator=(const NodeHandle&) = delete;
  ~NodeHandle();  // releases lib

  // Set by the caller.
  int hopsToLive = 0;    // sent in ClientGet and ClientPut
  int metadataFlag = 0;  // open mode bit 0x400 or the library default
  // Every wait on the node also watches this descriptor for watchEvents (a
  // browser's socket for POLLRDHUP: it left; a cancel descriptor for POLLIN);
  // a hang-up or error on it counts too. -1: nothing is watched.
  int watchSocket = -1;
  short watchEvents = 0;
  // A "//" part that no document of a manifest is named by fails the open
  // (mwpFailMissingDocument) instead of selecting the manifest's first
  // unnamed document, unless that document is a redirect, which takes the
  // part on to its target.
  bool missingDocumentFails = false;
  // When the edition a date-based redirect names for now is not in the
  // network (DataNotFound, RouteNotFound), up to this many earlier editions
  // are tried, newest first; the one served is logged. 0: none.
  int editionFallback = 0;
  // False: a read open ends on the key asked for, whatever its metadata
  // says, with the metadata kept and its first unnamed document selected
  // (for a publisher that looks at what a key holds).
  bool followRedirects = true;
  // The deadlines of this handle's waits on the node (0: without end); none:
  // the library's (mwpSetDeadlines) as each wait starts. A caller that serves
  // one request with one settings record sets them from it, so that new
  // deadlines set meanwhile do not change that request's waits.
  std::optional<MwpDeadlines> deadlines;
  // Where read opens that follow redirects look for the metadata of each key
  // of the walk before asking the node, and keep what the node hands over;
  // a key whose data is wanted is always fetched. No cache: every key is
  // fetched.
  MwpCacheUse metadataCache;

  // Set by the library; each operation that talks to the node (open, put,
  // split insertion) starts by clearing the reply fields below.
  int dataLength = 0;     // data of the open key, metadata excluded
  int dataDelivered = 0;  // data bytes already handed to the reader
  int openMode = 0;       // mwpMode* bits; 0 when nothing is open
  std::string protocol;         // NodeHello "Protocol=", at most 63
  std::string nodeDescription;  // NodeHello "Node=", at most 255
  std::unique_ptr<MetadataDoc> metadata;    // of the key last opened to read
  const DocumentRecord* document = nullptr;  // points into metadata
  std::string mimeType;  // "Info.Format" of the selected documents, at most 79
  int lastReply = 0;     // the last reply read: an MwpReply (mwp.h)
  std::string replyUri;    // "URI=" of Success, KeyCollision, Failed; at most 127
  std::string publicKey;   // "PublicKey=", at most 127
  std::string privateKey;  // "PrivateKey=", at most 127
  std::string reason;      // "Reason=" of Failed and URIError, at most 255
  // Why the last open, read, put or connect on this handle stopped short: an
  // MwpFailure.
  int failure = 0;

  // The library's own; lives and goes with the handle.
  HandleInternals* const lib;

 private:
  friend MwpHandle mwpCreateHandle();
  explicit NodeHandle(HandleInternals* internals) : lib(internals) {}
};

// Why a handle's last node operation stopped short (its failure field).
enum MwpFailure : int {
  mwpFailNone = 0,
  mwpFailUnreachable = 1,     // the connect was refused or failed at once
  mwpFailConnectTimeout = 2,  // the connect did not complete in time
  mwpFailReplyTimeout = 3,    // the first reply did not come in time
  mwpFailIdleTimeout = 4,     // a reply stopped between its pieces
  mwpFailWatched = 5,         // the watched descriptor ended the wait
  mwpFailReply = 6,           // the node answered with a failure (lastReply)
  mwpFailBroken = 7,          // the node closed or broke the connection
  // A "//" part named no document (see missingDocumentFails), or led into a
  // key without metadata.
  mwpFailMissingDocument = 8,
};


// The node's address as mwpStartup was given it: "host:port".
std::string mwpNodeAddress();

// Connects to the node at host:port (null host: "127.0.0.1"; port 0 or less:
// 8082), performs the opening exchange (identification bytes, ClientHello,
// NodeHello expected) and starts the split-file insertion manager. hops < 0
// gives 25; metadata > 0 sets the default metadata flag; splitThreads 0 keeps
// the insertion thread limit. Returns 0 on NodeHello, -1 on any failure (the
// reason is logged). May be called again after a failure.
int mwpStartup(const char* host, int port, int hops, int metadata,
               int splitThreads);

// A handle filled with the defaults (the library's hops-to-live and metadata
// flag, nothing open). Never null: its storage comes from safeMalloc.
MwpHandle mwpCreateHandle();
NodeHandle* mwpSetHopsToLive(NodeHandle* handle, int hops);

// Allocation that never fails: logs, sleeps (500 ms, doubling while below
// 3600000 ms) and retries. Release with std::free (MwpFree).
void* safeMalloc(int size);

}  // namespace mwp

#endif  // MURK_NODELIB_HANDLE_H
