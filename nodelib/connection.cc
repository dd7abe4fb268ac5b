// The node client library's base: library settings, handles, the waiting
// allocator, the raw connection layer with its process-wide count of open
// connections, and mwpStartup's opening exchange with the node. Reading the
// node's replies is left to reply.cc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/program_dir.h"
#include "nodelib/handle.h"
#include "nodelib/internal.h"

namespace mwp {

// Written by mwpStartup (writers count up from 0 through atomic adds), read by
// the write opens of any thread.
std::atomic<int> _mwpTempFileCounter{0};
// Changed by every thread that connects or disconnects; feeds a log line only.
std::atomic<int> _mwpOpenConnections{0};

namespace {

// Written by whoever sets the deadlines (the relay's configuration, before
// it serves), read by every wait.
std::atomic<int> connect_deadline_ms{MwpDeadlines{}.connectMs};
std::atomic<int> reply_deadline_ms{MwpDeadlines{}.replyMs};
std::atomic<int> idle_deadline_ms{MwpDeadlines{}.idleMs};
std::atomic<int> hello_deadline_ms{MwpDeadlines{}.helloMs};

// Waits until the node socket is ready for events, the watched descriptor
// fires or timeout_ms passes (0: no end). 1 when ready; 0 when the time
// passed; -1 when the watch fired (failure set, errno ECONNABORTED) or the
// wait itself failed.
int _mwpWaitForNode(NodeHandle* handle, int socket, short events, int timeout_ms) {
  pollfd fds[2] = {{socket, events, 0},
                   {handle->watchSocket, handle->watchEvents, 0}};
  const nfds_t count = handle->watchSocket >= 0 ? 2 : 1;
  for (;;) {
    const int rc = ::poll(fds, count, timeout_ms > 0 ? timeout_ms : -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    if (count == 2 && fds[1].revents != 0) {
      handle->failure = mwpFailWatched;
      errno = ECONNABORTED;
      return -1;
    }
    return 1;
  }
}

// The handle's own deadlines, or the library's now.
MwpDeadlines deadlines_of(const NodeHandle* handle) {
  if (!handle->deadlines) return mwpGetDeadlines();
  MwpDeadlines own = *handle->deadlines;
  own.connectMs = own.connectMs > 0 ? own.connectMs : 0;
  own.replyMs = own.replyMs > 0 ? own.replyMs : 0;
  own.idleMs = own.idleMs > 0 ? own.idleMs : 0;
  return own;
}

// Connects socket to address within the connect deadline, watching the
// handle's descriptor meanwhile. 0, or -1 with errno and handle->failure.
int _mwpConnectWithinDeadline(NodeHandle* handle, int socket, const sockaddr_in& address) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    const int ready = _mwpWaitForNode(handle, socket, POLLOUT, deadlines_of(handle).connectMs);
    if (ready == 0) {
      handle->failure = mwpFailConnectTimeout;
      errno = ETIMEDOUT;
      return -1;
    }
    if (ready < 0) return -1;
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return -1;
    if (err != 0) {
      errno = err;
      rc = -1;
    } else {
      rc = 0;
    }
  }
  if (rc != 0) {
    handle->failure = mwpFailUnreachable;
    return -1;
  }
  return ::fcntl(socket, F_SETFL, flags);
}

constexpr int alloc_first_wait_ms = 500;
constexpr int alloc_wait_doubling_limit_ms = 3600000;

constexpr char client_hello[] = "ClientHello\nEndMessage\n";

void _mwpSleepMs(long ms) {
  timespec pause{};
  pause.tv_sec = ms / 1000;
  pause.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
  }
}

// The wait that applies, cut to what is left of the handle's end time when
// it has one (at least 1 ms: 0 would wait without end).
int _mwpWaitMs(const NodeHandle* handle, int deadline_ms) {
  if (handle->lib->repliesEndBy == std::chrono::steady_clock::time_point{}) return deadline_ms;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      handle->lib->repliesEndBy - std::chrono::steady_clock::now());
  const int left_ms = static_cast<int>(std::max<long long>(1, left.count()));
  return deadline_ms > 0 && deadline_ms < left_ms ? deadline_ms : left_ms;
}

// One receive once the node has something to say, within the deadline that
// applies (reply or idle). A deadline or the watch ends it with -1 and the
// reason in handle->failure; a failure already recorded ends it at once, so
// a caller that reads on after a deadline never waits a second time.
int _mwpRecvOnce(NodeHandle* handle, char* buffer, int length) {
  if (handle->failure == mwpFailReplyTimeout || handle->failure == mwpFailIdleTimeout ||
      handle->failure == mwpFailWatched) {
    errno = handle->failure == mwpFailWatched ? ECONNABORTED : ETIMEDOUT;
    return -1;
  }
  const bool first = handle->lib->awaitingReply;
  const MwpDeadlines deadlines = deadlines_of(handle);
  const int ready =
      _mwpWaitForNode(handle, handle->lib->socket.get(), POLLIN,
                    _mwpWaitMs(handle, first ? deadlines.replyMs : deadlines.idleMs));
  if (ready == 0) {
    handle->failure = first ? mwpFailReplyTimeout : mwpFailIdleTimeout;
    errno = ETIMEDOUT;
    return -1;
  }
  if (ready < 0) return -1;
  for (;;) {
    const ssize_t n = ::recv(handle->lib->socket.get(), buffer, static_cast<size_t>(length), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) handle->failure = mwpFailBroken;
    return static_cast<int>(n);
  }
}

// The read-ahead and a DataChunk payload still on the wire belong to the
// connection.
void _mwpEmptyReadAhead(NodeHandle* handle) {
  handle->lib->readAheadStart = 0;
  handle->lib->readAheadEnd = 0;
  handle->lib->payloadLeft = 0;
  handle->lib->streamPayload = false;
}

}  // namespace

bool _mwpNodeReady(NodeHandle* handle) {
  pollfd node{handle->lib->socket.get(), POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&node, 1, 0);
    if (rc < 0 && errno == EINTR) continue;
    return rc != 0;  // a failed look leaves it to the receive to find out
  }
}

void mwpSetDeadlines(const MwpDeadlines& deadlines) {
  connect_deadline_ms.store(deadlines.connectMs > 0 ? deadlines.connectMs : 0);
  reply_deadline_ms.store(deadlines.replyMs > 0 ? deadlines.replyMs : 0);
  idle_deadline_ms.store(deadlines.idleMs > 0 ? deadlines.idleMs : 0);
  hello_deadline_ms.store(deadlines.helloMs > 0 ? deadlines.helloMs : 0);
}

MwpDeadlines mwpGetDeadlines() {
  MwpDeadlines deadlines;
  deadlines.connectMs = connect_deadline_ms.load();
  deadlines.replyMs = reply_deadline_ms.load();
  deadlines.idleMs = idle_deadline_ms.load();
  deadlines.helloMs = hello_deadline_ms.load();
  return deadlines;
}

std::string mwpNodeAddress() {
  const LibrarySettings& settings = _mwpSettings();
  return settings.nodeHost + ":" + std::to_string(settings.nodePort);
}

LibrarySettings& _mwpSettings() {
  static LibrarySettings settings;
  return settings;
}

void* safeMalloc(int size) {
  // malloc(0) may give null, and a negative size is a caller's mistake that
  // would otherwise wait for ever: both get the smallest block.
  const size_t bytes = size > 0 ? static_cast<size_t>(size) : 1;
  long wait_ms = alloc_first_wait_ms;
  for (;;) {
    void* block = std::malloc(bytes);
    if (block != nullptr) return block;
    mwpLog(mwpLogError, "safeMalloc: req for %d bytes failed, waiting %ld ms",
           size, wait_ms);
    _mwpSleepMs(wait_ms);
    if (wait_ms < alloc_wait_doubling_limit_ms) wait_ms *= 2;
  }
}

namespace {

// A record built in storage from the allocator that waits, so that making
// one never fails; released with std::free after its destructor.
template <class T>
T* _mwpBuildRecord() {
  void* storage = safeMalloc(static_cast<int>(sizeof(T)));
  return ::new (storage) T();
}

template <class T>
void _mwpDropRecord(T* record) {
  record->~T();
  std::free(record);
}

}  // namespace

NodeHandle::~NodeHandle() { _mwpDropRecord(lib); }

MwpHandle mwpCreateHandle() {
  const LibrarySettings& settings = _mwpSettings();
  HandleInternals* const internals = _mwpBuildRecord<HandleInternals>();
  void* storage = safeMalloc(static_cast<int>(sizeof(NodeHandle)));
  MwpHandle handle(::new (storage) NodeHandle(internals));
  handle->hopsToLive = settings.defaultHopsToLive;
  handle->metadataFlag = settings.defaultMetadataFlag;
  return handle;
}

void NodeHandleRelease::operator()(NodeHandle* handle) const {
  if (handle == nullptr) return;
  // The connection is counted as closed; the metadata and temporary file
  // descriptors go with the records.
  _mwpDisconnect(handle);
  _mwpDropRecord(handle);
}

void _mwpClearReply(NodeHandle* handle) {
  handle->lastReply = mwpReplyNone;
  handle->replyUri.clear();
  handle->publicKey.clear();
  handle->privateKey.clear();
  handle->reason.clear();
  handle->failure = mwpFailNone;
}

NodeHandle* mwpSetHopsToLive(NodeHandle* handle, int hops) {
  if (handle != nullptr) handle->hopsToLive = hops;
  return handle;
}

int _mwpNetInit() {
  // POSIX sockets need no start; a node that vanishes must not end the
  // process, which _mwpSend guards against per call with MSG_NOSIGNAL.
  return 0;
}

int _mwpResolveNode() {
  LibrarySettings& settings = _mwpSettings();
  settings.nodeAddress = sockaddr_in{};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(settings.nodeHost.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    mwpLog(mwpLogError, "mwpStartup: can't resolve node host '%s': %s",
           settings.nodeHost.c_str(), gai_strerror(rc));
    if (found != nullptr) freeaddrinfo(found);
    errno = EINVAL;
    return -1;
  }
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  settings.nodeAddress.sin_family = AF_INET;
  settings.nodeAddress.sin_port = htons(static_cast<uint16_t>(settings.nodePort));
  settings.nodeAddress.sin_addr = address->sin_addr;
  freeaddrinfo(found);
  return 0;
}

int _mwpConnect(NodeHandle* handle) {
  const sockaddr_in& address = _mwpSettings().nodeAddress;
  // A handle still connected is let go of first, so it is counted once.
  _mwpDisconnect(handle);
  handle->failure = mwpFailNone;
  handle->lib->awaitingReply = false;
  base::unique_fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return -1;
  if (_mwpConnectWithinDeadline(handle, socket.get(), address) != 0) {
    const int err = errno;
    socket.reset();
    errno = err;
    return -1;
  }
  // A node that stops reading must not hold a send for ever either.
  const int idle_ms = deadlines_of(handle).idleMs;
  if (idle_ms > 0) {
    timeval limit{};
    limit.tv_sec = idle_ms / 1000;
    limit.tv_usec = (idle_ms % 1000) * 1000;
    setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  handle->lib->socket = std::move(socket);
  handle->lib->chunk.reset();
  handle->lib->chunkCursor = nullptr;
  handle->lib->chunkEnd = nullptr;
  handle->lib->chunkLength = 0;
  _mwpEmptyReadAhead(handle);
  const int open_now = _mwpOpenConnections.fetch_add(1) + 1;
  mwpLog(mwpLogVerbose, "%d open sockets", open_now);
  return 0;
}

void _mwpDisconnect(NodeHandle* handle) {
  // A second close of the same handle must not count the connection twice.
  if (!handle->lib->socket.valid()) return;
  handle->lib->socket.reset();
  _mwpEmptyReadAhead(handle);
  const int open_now = _mwpOpenConnections.fetch_sub(1) - 1;
  mwpLog(mwpLogVerbose, "%d open sockets", open_now);
}

int _mwpSend(NodeHandle* handle, const void* bytes, int length) {
  const char* next = static_cast<const char*>(bytes);
  int sent = 0;
  // What follows a request is its reply: the reply deadline runs from here.
  handle->lib->awaitingReply = true;
  while (sent < length) {
    const ssize_t n = ::send(handle->lib->socket.get(), next + sent,
                             static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) handle->failure = mwpFailIdleTimeout;
      return sent > 0 ? sent : -1;
    }
    if (n == 0) break;
    sent += static_cast<int>(n);
  }
  return sent;
}

int _mwpRecv(NodeHandle* handle, void* buffer, int length) {
  if (length <= 0) return 0;
  char* out = static_cast<char*>(buffer);
  if (handle->lib->readAheadStart < handle->lib->readAheadEnd) {
    const int n = std::min(length, handle->lib->readAheadEnd - handle->lib->readAheadStart);
    std::memcpy(out, handle->lib->readAhead.get() + handle->lib->readAheadStart,
                static_cast<size_t>(n));
    handle->lib->readAheadStart += n;
    return n;
  }
  // A large payload goes straight into the caller's buffer: no second copy.
  if (length >= mwpReadAheadSize) return _mwpRecvOnce(handle, out, length);
  if (!handle->lib->readAhead) {
    handle->lib->readAhead.reset(static_cast<char*>(safeMalloc(mwpReadAheadSize)));
  }
  const int got = _mwpRecvOnce(handle, handle->lib->readAhead.get(), mwpReadAheadSize);
  if (got <= 0) return got;
  const int n = std::min(length, got);
  std::memcpy(out, handle->lib->readAhead.get(), static_cast<size_t>(n));
  handle->lib->readAheadStart = n;
  handle->lib->readAheadEnd = got;
  return n;
}

int mwpStartup(const char* host, int port, int hops, int metadata,
               int splitThreads) {
  LibrarySettings& settings = _mwpSettings();
  settings.nodeHost = host != nullptr ? host : "127.0.0.1";
  settings.nodePort = port > 0 ? port : 8082;
  settings.defaultHopsToLive = hops >= 0 ? hops : 25;
  settings.defaultMetadataFlag = metadata > 0 ? 1 : 0;
  settings.tempDir = base::program_dir();
  _mwpTempFileCounter.store(0);

  mwpLog(mwpLogVerbose, "mwpStartup: begin");
  if (_mwpNetInit() != 0) return -1;
  if (_mwpResolveNode() != 0) return -1;

  const MwpHandle owner = mwpCreateHandle();
  NodeHandle& handle = *owner;
  if (_mwpConnect(&handle) != 0) {
    const int err = errno;
    char reason[256];
    mwpLog(mwpLogError, "mwpStartup: can't connect to node at %s:%d: %s",
           settings.nodeHost.c_str(), settings.nodePort,
           strerror_r(err, reason, sizeof(reason)));
    return -1;
  }

  mwpLog(mwpLogVerbose, "sending mwp id bytes");
  if (_mwpSend(&handle, mwpIdBytes, sizeof(mwpIdBytes)) <
      static_cast<int>(sizeof(mwpIdBytes))) {
    mwpLog(mwpLogError, "failed to send ID bytes");
    _mwpDisconnect(&handle);
    return -1;
  }

  mwpLog(mwpLogVerbose, "sending handshake...");
  const int hello_length = static_cast<int>(sizeof(client_hello) - 1);
  if (_mwpSend(&handle, client_hello, hello_length) < hello_length) {
    const int err = errno;
    mwpLog(mwpLogError, "Error %d sending handshake", err);
    _mwpDisconnect(&handle);
    return -1;
  }

  mwpLog(mwpLogVerbose, "mwpStartup: awaiting response");
  // A node that accepts and never answers must not hold an attempt for the
  // reply deadline (minutes, meant for searches): the whole NodeHello gets
  // the hello deadline.
  const int hello_ms = hello_deadline_ms.load();
  if (hello_ms > 0) {
    handle.lib->repliesEndBy =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(hello_ms);
  }
  const int reply = _mwpRecvResponse(&handle);
  if (reply != mwpReplyNodeHello && hello_ms > 0 &&
      (handle.failure == mwpFailReplyTimeout || handle.failure == mwpFailIdleTimeout)) {
    mwpLog(mwpLogError, "mwpStartup: node at %s:%d did not answer the handshake within %d s",
           settings.nodeHost.c_str(), settings.nodePort, (hello_ms + 999) / 1000);
    _mwpDisconnect(&handle);
    return -1;
  }
  if (reply != mwpReplyNodeHello) {
    mwpLog(mwpLogError, "mwpStartup: node at %s:%d did not answer NodeHello (%d)",
           settings.nodeHost.c_str(), settings.nodePort, reply);
    _mwpDisconnect(&handle);
    return -1;
  }

  mwpLog(mwpLogVerbose, "mwpStartup: got response");
  _mwpDisconnect(&handle);
  if (_mwpInitSplit(splitThreads) != 0) {
    mwpLog(mwpLogError, "mwpStartup: can't start the split-file insertion manager");
    return -1;
  }
  return 0;
}

}  // namespace mwp
