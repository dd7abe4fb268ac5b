// Internals of the node client library, shared by its own units and its unit
// tests only; no other folder includes this header.
#ifndef MURK_NODELIB_INTERNAL_H
#define MURK_NODELIB_INTERNAL_H

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "nodelib/mwp.h"

namespace mwp {

// Results of _mwpRecvResponse besides the replies (MwpReply, mwp.h).
constexpr int mwpReplyBroken = -1;     // connection ended inside a message
constexpr int mwpReplyNoHeader = -2;   // the header line could not be read
constexpr int mwpReplyIllegal = -3;    // unknown header

// Every connection to the node starts with these four bytes.
constexpr unsigned char mwpIdBytes[4] = {0x00, 0x00, 0x00, 0x02};
constexpr int mwpLineBufferSize = 2048;

// Library-wide settings, written by mwpStartup before any other thread uses
// the library, read-only afterwards.
struct LibrarySettings {
  std::string nodeHost = "127.0.0.1";
  int nodePort = 8082;
  sockaddr_in nodeAddress{};  // all zero until resolved
  int defaultHopsToLive = 25;
  int defaultMetadataFlag = 0;
  std::string tempDir;  // the executable's directory, at most 255
};
LibrarySettings& _mwpSettings();

// Numbering of temporary files; advanced by 2 per write open, any thread.
extern std::atomic<int> _mwpTempFileCounter;
// Open node connections of the process; feeds a log line only.
extern std::atomic<int> _mwpOpenConnections;

// Connection layer.
int _mwpNetInit();
int _mwpResolveNode();
int _mwpConnect(NodeHandle* handle);  // 0 or -1
void _mwpDisconnect(NodeHandle* handle);
int _mwpSend(NodeHandle* handle, const void* bytes, int length);
// Receives up to length bytes: first what the read-ahead holds, else one
// receive call (into the read-ahead for small requests). The count, 0 at the
// end of the stream, negative on error.
int _mwpRecv(NodeHandle* handle, void* buffer, int length);
// Size of a handle's read-ahead.
constexpr int mwpReadAheadSize = 65536;
// True when the node's socket has bytes, an end or an error to report now.
bool _mwpNodeReady(NodeHandle* handle);

// Reply reader.
int _mwpRecvResponse(NodeHandle* handle);
int _mwpReadLine(NodeHandle* handle, char line[mwpLineBufferSize]);
int _mwpReadBytes(NodeHandle* handle, char* buffer, int count);
// The number the leading hexadecimal digits of text write (0 for none or a
// null text), -1 when it does not fit an int.
int _mwpParseHex(const char* text);
// Copies the next count bytes of the DataChunk stream; fewer when the stream
// ended. readyOnly: once some bytes are copied, no more are waited for (the
// node has sent nothing more yet).
int _mwpReadRaw(NodeHandle* handle, char* destination, int count, bool readyOnly = false);

// Metadata lines. _mwpNextLine returns the next line of the text at position
// (terminated and trimmed in place; comments and blank lines skipped) and sets
// *next to what follows, null at the end; null when no line is left.
// _mwpSplitField cuts a line at its first "=" and returns the trimmed value,
// or null when the line has no "=" or nothing after it.
char* _mwpNextLine(char* position, char** next);
char* _mwpSplitField(char* line);

// The clock of date-based redirects: seconds since 1970. Tests install a
// fixed source; null restores the system clock.
using MwpTimeSource = long long (*)();
void _mwpSetTimeSource(MwpTimeSource source);
long long _mwpNow();

// Retrieval and insertion.
int _mwpGetKey(NodeHandle* handle, const char* key);
int _mwpOpenForWrite(NodeHandle* handle, const char* key);
int _mwpPutFromFiles(NodeHandle* handle);

// Split-file insertion records: one SplitJob per file, held in the caller's
// handle, with one SplitChunk per chunk. Shared between the caller, the
// insertion manager and the chunk threads; every word more than one thread
// writes is atomic.
enum class SplitJobState : int {
  idle = 0,       // no job handed over yet
  waiting = 1,    // in the hand-over slot
  inserting = 2,  // queued; its chunks are being inserted
  badNews = 3,    // a chunk failed; the manager fails the job
  manifest = 4,   // every chunk inserted; the caller inserts the manifest
  success = 5,
  failed = 6,
};

enum class SplitChunkState : int {
  none = 0,  // shown like waiting
  waiting = 1,
  running = 2,
  inserted = 5,
  failed = 6,
};

struct SplitChunk {
  // Written by the chunk thread before it sets inserted; read by the caller
  // once the job reached manifest.
  std::string key;
  // Written by the manager and the chunk thread.
  std::atomic<SplitChunkState> state{SplitChunkState::none};
  int index = 0;  // written by the manager before the thread starts
  // The chunk's bytes while its thread runs: filled by the manager, released
  // by the chunk thread.
  MwpBuffer<char> buffer;  // from safeMalloc
  int length = 0;  // written by the manager before the thread starts
};

struct SplitJob {
  // Written by the caller (waiting, success, failed), the manager (inserting,
  // manifest, failed) and the chunk threads (badNews).
  std::atomic<SplitJobState> state{SplitJobState::idle};
  base::unique_fd file;  // open for reading; read by the manager only
  int chunkCount = 0;
  std::atomic<int> chunksDone{0};  // chunk threads add, anyone reads
  long long fileSize = 0;
  std::string path;
  std::optional<std::string> mimeType;  // the manifest's Info.Format, if any
  std::unique_ptr<SplitChunk[]> chunks;
  SplitJob* next = nullptr;  // queue link, changed by the manager only
  // The fields above up to `chunks` are written by the caller before the job
  // is handed over and stay fixed until the caller has its outcome.
  int chunkSize = 0;  // the chunk size in force when the job was made
  // Chunk threads of this job still running: the manager adds before a
  // start, each thread takes itself off as its last touch of the job. The
  // chunk table lives until this is 0.
  std::atomic<int> threadsRunning{0};
  // Set by splitAddJob, cleared by the manager as its last touch of the job
  // when it retires it; the handle must live until then.
  std::atomic<bool> withManager{false};
};

// The library's own part of a NodeHandle.
struct HandleInternals {
  std::unique_ptr<KeyUri> uri;  // parsed key of a key being inserted
  base::unique_fd dataFile;     // temporary files of a key open for writing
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
  int metadataLength = 0;  // announced by the last DataFound
  int chunkLength = 0;     // payload length of the last DataChunk
  MwpBuffer<char> chunk;   // payload not yet handed out, or null
  char* chunkCursor = nullptr;  // next byte to hand out
  char* chunkEnd = nullptr;     // one past the last byte
  // _mwpReadRaw's way: the reply reader leaves a DataChunk's payload on the
  // connection (payloadLeft bytes of it), and the payload goes from there
  // straight into the caller's buffer instead of through `chunk`. Both are
  // cleared by every connect and close.
  bool streamPayload = false;
  int payloadLeft = 0;
  // A request went out and its reply has not begun: waits take the reply
  // deadline instead of the idle one. Set by every send, cleared by the
  // reply reader once a reply other than Pending or Restarted has begun.
  bool awaitingReply = false;
  // When set, every wait for the node's reply on this handle ends by then,
  // whatever the reply and idle deadlines allow (mwpStartup's NodeHello).
  std::chrono::steady_clock::time_point repliesEndBy{};
  // The file this handle inserts as a split file.
  SplitJob splitJob;
};

// Empties the fields of the node's last reply and the failure: each
// operation that talks to the node starts with this, so what a caller reads
// afterwards is that operation's.
void _mwpClearReply(NodeHandle* handle);

// Hands a job, filled by mwpInsSplitFile, to the manager: claims the one-job
// hand-over slot, waiting while another job occupies it.
void splitAddJob(SplitJob* job);
// The manager thread's body; never returns.
void* splitInsMgr(void* unused);
// A chunk thread's body; takes the work item the manager made.
void* chunkThread(void* item);
// Inserts the manifest of handle's finished job at uri ("murkway:" removed);
// a manifest over 32768 characters goes to a CHK, with a redirect to it at uri
// (unless uri is a CHK). fileName only labels the log. 0 or -1.
int insertSplitManifest(NodeHandle* handle, const char* uri,
                        const char* fileName);

// Split-file insertion manager. _mwpInitSplit returns 0, or -1 when the
// manager thread cannot be started.
//
// Chunk threads are started through the function set with
// _mwpSetChunkThreadStart (tests install one that fails); null restores
// base::start_thread, whose contract the function keeps (0, or -1 with errno).
using MwpThreadStart = int (*)(void* (*body)(void*), void* argument);
void _mwpSetChunkThreadStart(MwpThreadStart start);
int _mwpInitSplit(int threads);
const char* _mwpMimeType(const char* name);
void _mwpDumpQueue();

}  // namespace mwp

#endif  // MURK_NODELIB_INTERNAL_H
