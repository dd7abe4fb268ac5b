// Internals of the node client library, shared by its own units and its unit
// tests only; no other folder includes this header.
#ifndef MURK_NODELIB_INTERNAL_H
#define MURK_NODELIB_INTERNAL_H

#include <netinet/in.h>

#include <atomic>
#include <memory>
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

// Reply reader.
int _mwpRecvResponse(NodeHandle* handle);
int _mwpReadLine(NodeHandle* handle, char line[mwpLineBufferSize]);
int _mwpReadBytes(NodeHandle* handle, char* buffer, int count);
// The number the leading hexadecimal digits of text write (0 for none or a
// null text), -1 when it does not fit an int.
int _mwpParseHex(const char* text);
int _mwpReadRaw(NodeHandle* handle, char* destination, int count);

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

// Split-file insertion records: one SplitJob per file, held by the caller's
// NodeHandle, with one SplitChunk per chunk. Shared between the caller, the
// insertion manager and the chunk threads; every word more than one thread
// writes is atomic.
// Job states.
constexpr int mwpJobWaiting = 1;
constexpr int mwpJobInserting = 2;
constexpr int mwpJobBadNews = 3;
constexpr int mwpJobManifest = 4;
constexpr int mwpJobSuccess = 5;
constexpr int mwpJobFailed = 6;

// Chunk states (0 is shown like waiting).
constexpr int mwpChunkWaiting = 1;
constexpr int mwpChunkRunning = 2;
constexpr int mwpChunkInserted = 5;
constexpr int mwpChunkFailed = 6;

struct SplitChunk {
  // Written by the chunk thread before it sets state 5; read by the caller
  // once the job reached state 4.
  std::string key;
  std::atomic<int> state{0};  // written by the manager and the chunk thread
  int index = 0;              // written by the manager before the thread starts
  // The chunk's bytes while its thread runs: filled by the manager, released
  // by the chunk thread.
  MwpBuffer<char> buffer;  // from safeMalloc
  int length = 0;  // written by the manager before the thread starts
};

struct SplitJob {
  std::atomic<int> state{0};  // caller (1, 5, 6), manager (2, 4, 6), chunks (3)
  base::unique_fd file;       // open for reading; read by the manager only
  int chunkCount = 0;
  std::atomic<int> chunksDone{0};  // chunk threads add, anyone reads
  long long fileSize = 0;
  std::string path;
  const char* mimeType = nullptr;  // static text of the MIME table, or null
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
