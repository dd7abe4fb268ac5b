// Internals of the node client library, shared by its own units and its unit
// tests only; no other folder includes this header.
#ifndef MURK_NODELIB_INTERNAL_H
#define MURK_NODELIB_INTERNAL_H

#include <netinet/in.h>

#include <atomic>
#include <string>

#include "nodelib/handle.h"

namespace mwp {

// Reply codes of _mwpRecvResponse.
constexpr int mwpReplyNodeHello = 1;
constexpr int mwpReplySuccess = 2;
constexpr int mwpReplyDataFound = 3;
constexpr int mwpReplyDataChunk = 4;
constexpr int mwpReplyFormatError = 5;
constexpr int mwpReplyUriError = 6;
constexpr int mwpReplyDataNotFound = 7;
constexpr int mwpReplyRouteNotFound = 8;
constexpr int mwpReplyKeyCollision = 9;
constexpr int mwpReplySizeError = 10;
constexpr int mwpReplyFailed = 11;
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
