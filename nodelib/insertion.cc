// Key insertion with ClientPut: data and metadata from memory, or from the two
// temporary files of a key opened for writing. Each insertion runs on a fresh
// connection and reads one reply; the reply itself is parsed by reply.cc.
#include "nodelib/insertion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "nodelib/internal.h"

namespace mwp {

namespace {

constexpr int file_piece_bytes = 1024;

// The two header forms; numbers in lowercase hexadecimal.
constexpr char put_with_metadata[] =
    "ClientPut\nURI=%s\nHopsToLive=%x\nDataLength=%x\nMetadataLength=%"
    "x\nData\n";
constexpr char put_without_metadata[] =
    "ClientPut\nURI=%s\nHopsToLive=%x\nDataLength=%x\nData\n";

std::string _mwpPutHeader(const char* uri, int hops, int total, int metadata,
                       bool with_metadata) {
  if (with_metadata) {
    return base::format_text(put_with_metadata, uri, static_cast<unsigned>(hops),
                             static_cast<unsigned>(total), static_cast<unsigned>(metadata));
  }
  return base::format_text(put_without_metadata, uri, static_cast<unsigned>(hops),
                           static_cast<unsigned>(total));
}

// A URI is one header line: a line feed in it would end the line early and
// let the rest pass as fields of the node's message.
bool _mwpUriFitsALine(std::string_view uri) {
  return uri.find('\n') == std::string_view::npos;
}

bool _mwpSendWhole(NodeHandle* handle, const void* bytes, int length) {
  return _mwpSend(handle, bytes, length) == length;
}

bool _mwpSendHeader(NodeHandle* handle, const std::string& header) {
  return _mwpSendWhole(handle, mwpIdBytes, sizeof(mwpIdBytes)) &&
         _mwpSendWhole(handle, header.data(), static_cast<int>(header.size()));
}

// A temporary file of a write handle, removed when the owner goes.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

 private:
  std::string path_;
};

// Opens a temporary file for reading and writing. The number may have been
// used by an earlier run of the program (the counter starts at 0 with every
// start-up), so left-over contents are dropped: they would otherwise travel
// with the next key.
base::unique_fd _mwpOpenTemp(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return base::unique_fd(fd);
}

// Sends exactly length bytes of the file at path in pieces of 1024 bytes.
// False when the file cannot be read or holds fewer bytes than announced:
// the node would wait for the rest.
bool _mwpSendFile(NodeHandle* handle, const std::string& path, int length) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    char reason[256];
    mwpLog(mwpLogError, "_mwpPutFromFiles: cannot open '%s': %s", path.c_str(),
           strerror_r(err, reason, sizeof reason));
    return false;
  }
  const base::unique_fd file(fd);
  char piece[file_piece_bytes];
  int left = length;
  bool whole = true;
  while (left > 0) {
    const ssize_t got = ::read(
        fd, piece,
        static_cast<size_t>(left < file_piece_bytes ? left : file_piece_bytes));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      mwpLog(mwpLogError, "_mwpPutFromFiles: '%s' ends %d bytes early",
             path.c_str(), left);
      whole = false;
      break;
    }
    if (!_mwpSendWhole(handle, piece, static_cast<int>(got))) {
      whole = false;
      break;
    }
    left -= static_cast<int>(got);
  }
  return whole;
}

// Names of the reply codes 1 to 11, in code order.
constexpr const char* reply_names[] = {
    "NodeHello",    "Success",   "DataFound",    "DataChunk",
    "FormatError",  "URIError",  "DataNotFound", "RouteNotFound",
    "KeyCollision", "SizeError", "Failed"};

}  // namespace

const char* mwpReplyName(int code) {
  if (code == 0) return "no reply";
  if (code >= mwpReplyNodeHello && code <= mwpReplyFailed) {
    return reply_names[code - 1];
  }
  return "an unknown reply";
}

int mwpPutKeyFromMem(NodeHandle* handle, const char* uri, const char* data,
                     const char* metadata, int dataLength) {
  if (handle == nullptr || uri == nullptr || dataLength < 0 ||
      (data == nullptr && dataLength > 0)) {
    mwpLog(mwpLogError, "mwpPutKeyFromMem: bad arguments");
    return -1;
  }
  _mwpClearReply(handle);
  if (!_mwpUriFitsALine(uri)) {
    mwpLog(mwpLogError, "mwpPutKeyFromMem: URI holds a line feed, not sent");
    return -1;
  }
  const size_t metadata_size = metadata != nullptr ? std::strlen(metadata) : 0;
  if (metadata_size > static_cast<size_t>(INT_MAX - dataLength)) {
    mwpLog(mwpLogError, "mwpPutKeyFromMem: key of %zu bytes is too long",
           metadata_size + static_cast<size_t>(dataLength));
    return -1;
  }
  const int m = static_cast<int>(metadata_size);
  if (_mwpConnect(handle) != 0) return -1;

  const std::string header =
      metadata != nullptr
          ? _mwpPutHeader(uri, handle->hopsToLive, dataLength + m, m, true)
          : _mwpPutHeader(uri, handle->hopsToLive, dataLength, 0, false);
  if (!_mwpSendHeader(handle, header) ||
      (metadata != nullptr && !_mwpSendWhole(handle, metadata, m))) {
    _mwpDisconnect(handle);
    return -1;
  }
  // A data send that breaks off is judged by the node's reply, which is still
  // read for its log lines; it cannot make the insertion succeed.
  const bool data_sent =
      dataLength == 0 || _mwpSendWhole(handle, data, dataLength);

  mwpLog(mwpLogVerbose, "%d: mwpPutKeyFromMem: waiting for response", getpid());
  const int reply = _mwpRecvResponse(handle);
  mwpLog(mwpLogVerbose, "%d: mwpPutKeyFromMem: got response", getpid());
  switch (reply) {
    case mwpReplySuccess:
      mwpLog(mwpLogCritical, "mwpPutKeyFromMem: SUCCESS");
      break;
    case mwpReplyKeyCollision:
      mwpLog(mwpLogCritical, "mwpPutKeyFromMem: KEYCOLLISON");
      break;
    case mwpReplyFormatError:
      mwpLog(mwpLogCritical, "mwpPutKeyFromMem: FORMATERROR");
      break;
    case mwpReplyUriError:
      mwpLog(mwpLogCritical, "mwpPutKeyFromMem: URIERROR");
      break;
    case mwpReplyRouteNotFound:
      mwpLog(mwpLogCritical, "mwpPutKeyFromMem: ROUTENOTFOUND");
      break;
    case mwpReplySizeError:
      mwpLog(mwpLogCritical, "mwpPutKeyFromMem: SIZEERROR");
      break;
    case mwpReplyFailed:
      mwpLog(mwpLogError, "mwpPutKeyFromMem: FAILED");
      mwpLog(mwpLogError, "Reason = %s", handle->reason.c_str());
      break;
    default:
      break;
  }
  _mwpDisconnect(handle);
  const bool stored = reply == mwpReplySuccess || reply == mwpReplyKeyCollision;
  return stored && data_sent ? 0 : -1;
}

int _mwpOpenForWrite(NodeHandle* handle, const char* key) {
  const std::string& dir = _mwpSettings().tempDir;
  if (dir.empty()) {
    mwpLog(mwpLogError,
           "_mwpOpenForWrite: no temporary directory (mwpStartup not run)");
    return -1;
  }
  if (_mwpConnect(handle) != 0) return -1;
  _mwpDisconnect(handle);

  handle->lib->uri = mwpParseUri(key);
  const int n = _mwpTempFileCounter.fetch_add(2);
  // The whole path is kept: a cut one would name some other file.
  handle->lib->dataFilePath = dir + "/mwp-" + std::to_string(n) + ".tmp";
  handle->lib->metaFilePath = dir + "/mwp-" + std::to_string(n + 1) + ".tmp";

  handle->lib->dataFile = _mwpOpenTemp(handle->lib->dataFilePath);
  if (!handle->lib->dataFile.valid()) {
    const int err = errno;
    char reason[256];
    mwpLog(mwpLogError, "_mwpOpenForWrite: cannot create '%s': %s",
           handle->lib->dataFilePath.c_str(),
           strerror_r(err, reason, sizeof reason));
    mwpReleaseUri(handle->lib->uri);
    handle->lib->uri.reset();
    errno = err;
    return -1;
  }
  handle->lib->metaFile = _mwpOpenTemp(handle->lib->metaFilePath);
  if (!handle->lib->metaFile.valid()) {
    const int err = errno;
    char reason[256];
    mwpLog(mwpLogError, "_mwpOpenForWrite: cannot create '%s': %s",
           handle->lib->metaFilePath.c_str(),
           strerror_r(err, reason, sizeof reason));
    handle->lib->dataFile.reset();
    ::unlink(handle->lib->dataFilePath.c_str());
    mwpReleaseUri(handle->lib->uri);
    handle->lib->uri.reset();
    errno = err;
    return -1;
  }
  handle->lib->metaFileLength = 0;
  handle->lib->dataFileLength = 0;
  handle->openMode = mwpModeWrite;
  return 0;
}

int _mwpPutFromFiles(NodeHandle* handle) {
  // Both files are closed whatever the metadata flag says: the contents are
  // read back through fresh descriptors below.
  handle->lib->dataFile.reset();
  handle->lib->metaFile.reset();
  handle->openMode = 0;
  _mwpClearReply(handle);
  // A finished put leaves nothing behind, sent or not.
  TempFile data_file(handle->lib->dataFilePath);
  TempFile meta_file(handle->lib->metaFilePath);
  if (!handle->lib->uri) return -1;
  if (!_mwpUriFitsALine(handle->lib->uri->canonical)) {
    mwpLog(mwpLogError, "_mwpPutFromFiles: URI holds a line feed, not sent");
    return -1;
  }
  const int data_length = handle->lib->dataFileLength;
  const int meta_length = handle->lib->metaFileLength;
  if (data_length < 0 || meta_length < 0 ||
      data_length > INT_MAX - meta_length) {
    mwpLog(mwpLogError, "_mwpPutFromFiles: bad lengths %d and %d", data_length,
           meta_length);
    return -1;
  }
  if (_mwpConnect(handle) != 0) return -1;

  const char* uri = handle->lib->uri->canonical.c_str();
  const std::string header =
      meta_length > 0
          ? _mwpPutHeader(uri, handle->hopsToLive, data_length + meta_length,
                       meta_length, true)
          : _mwpPutHeader(uri, handle->hopsToLive, data_length, 0, false);
  if (!_mwpSendHeader(handle, header) ||
      (meta_length > 0 &&
       !_mwpSendFile(handle, handle->lib->metaFilePath, meta_length)) ||
      (data_length > 0 &&
       !_mwpSendFile(handle, handle->lib->dataFilePath, data_length))) {
    _mwpDisconnect(handle);
    return -1;
  }
  const int reply = _mwpRecvResponse(handle);
  _mwpDisconnect(handle);
  return reply == mwpReplySuccess ? 0 : -1;
}

}  // namespace mwp
