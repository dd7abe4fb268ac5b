// The node client library's base: library settings, the NodeHandle through
// which every key access runs, start-up with the node's opening exchange and
// the allocator that waits instead of failing. The levelled log is log.h's.
//
// Threads: a handle is used by one thread at a time. mwpStartup writes the
// library settings before any other thread uses the library; mwpLog and
// safeMalloc may be called from any thread.
#ifndef MURK_NODELIB_HANDLE_H
#define MURK_NODELIB_HANDLE_H

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/growing_buffer.h"
#include "base/unique_fd.h"
#include "nodelib/key_uri.h"
#include "nodelib/log.h"
#include "nodelib/metadata.h"

namespace mwp {

// Open mode bits of mwpOpenKey; exactly one of read and write.
constexpr int mwpModeRead = 0x100;
constexpr int mwpModeWrite = 0x200;
constexpr int mwpModeMetadata = 0x400;

// Frees what safeMalloc handed out.
using MwpFree = base::free_block;
template <class T>
using MwpBuffer = std::unique_ptr<T[], MwpFree>;

// The split-file insertion job a handle carries (nodelib's own record), and
// its release.
struct SplitJob;
struct SplitJobRelease {
  void operator()(SplitJob* job) const;
};

// One key access: node connection, open mode, lengths, fields of the last node
// reply, parsed metadata and selected document, MIME type, temporary files of
// a key opened for writing, and a split-file insertion job. Text fields keep
// the node's value cut to the limit named beside them.
struct NodeHandle {
  NodeHandle();  // with its (idle) split-file job
  NodeHandle(const NodeHandle&) = delete;
  NodeHandle& operator=(const NodeHandle&) = delete;

  int libraryOwned = 0;     // 1: made by mwpCreateHandle, destroy deletes it
  int hopsToLive = 0;       // sent in ClientGet and ClientPut
  int metadataFlag = 0;     // open mode bit 0x400 or the library default
  int dataLength = 0;       // data of the open key, metadata excluded
  int dataDelivered = 0;    // data bytes already handed to the reader
  int openMode = 0;         // mwpMode* bits; 0 when nothing is open
  std::string protocol;         // NodeHello "Protocol=", at most 63
  std::string nodeDescription;  // NodeHello "Node=", at most 255
  std::unique_ptr<MetadataDoc> metadata;    // of the key last opened to read
  const DocumentRecord* document = nullptr;  // points into metadata
  std::string mimeType;  // "Info.Format" of the selected documents, at most 79
  std::unique_ptr<KeyUri> uri;  // parsed key of a key being inserted
  base::unique_fd dataFile;  // temporary files of a key open for writing
  int dataFileLength = 0;
  std::string dataFilePath;  // at most 127
  base::unique_fd metaFile;
  int metaFileLength = 0;
  std::string metaFilePath;  // at most 127
  base::unique_fd socket;    // the node connection; none when closed
  // Bytes received from the node ahead of the reply reader, so that reply
  // lines do not cost one receive call per byte. Emptied on every connect.
  MwpBuffer<char> readAhead;
  int readAheadStart = 0;
  int readAheadEnd = 0;
  int lastReply = 0;         // the last reply read: an MwpReply (mwp.h)
  int metadataLength = 0;    // announced by the last DataFound
  int chunkLength = 0;       // payload length of the held DataChunk
  MwpBuffer<char> chunk;     // payload not yet handed out, or null
  char* chunkCursor = nullptr;  // next byte to hand out
  char* chunkEnd = nullptr;     // one past the last byte
  std::string replyUri;    // "URI=" of Success, KeyCollision, Failed; at most 127
  std::string publicKey;   // "PublicKey=", at most 127
  std::string privateKey;  // "PrivateKey=", at most 127
  std::string reason;      // "Reason=" of Failed, at most 255
  // Every wait on the node also watches this descriptor for watchEvents (a
  // browser's socket for POLLRDHUP: it left; a cancel descriptor for POLLIN);
  // a hang-up or error on it counts too. -1: nothing is watched.
  int watchSocket = -1;
  short watchEvents = 0;
  // Why the last open, read or connect on this handle stopped short: an
  // MwpFailure. Cleared by each connect.
  int failure = 0;
  // A request went out and its reply has not begun: waits take the reply
  // deadline instead of the idle one. Set by every send, cleared by the
  // reply reader once a reply other than Pending or Restarted has begun.
  bool awaitingReply = false;
  // When set, every wait for the node's reply on this handle ends by then,
  // whatever the reply and idle deadlines allow (mwpStartup's NodeHello).
  std::chrono::steady_clock::time_point repliesEndBy{};
  // The file this handle inserts as a split file; the library's own.
  std::unique_ptr<SplitJob, SplitJobRelease> splitJob;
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
};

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

// Allocates a handle filled with the defaults (libraryOwned 1). Never null.
NodeHandle* mwpCreateHandle();
// Fills the defaults into caller-owned storage (libraryOwned 0); returns it.
NodeHandle* mwpInitHandle(NodeHandle* handle);
// Releases metadata and uri, then the handle itself when libraryOwned. A
// connection still open is closed (and counted as closed); temporary files of
// a key open for writing are closed but stay on disk: close the key first.
// Null: no-op.
void mwpDestroyHandle(NodeHandle* handle);
NodeHandle* mwpSetHopsToLive(NodeHandle* handle, int hops);

// Allocation that never fails: logs, sleeps (500 ms, doubling while below
// 3600000 ms) and retries. Release with std::free (MwpFree).
void* safeMalloc(int size);

}  // namespace mwp

#endif  // MURK_NODELIB_HANDLE_H
