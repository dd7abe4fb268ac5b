// Key retrieval: one ClientGet per fetch on a fresh connection, then the walk
// through metadata, redirects, date-based redirects and "//" paths until the
// key whose data is wanted; the handle is left on that data. Sending and reply
// parsing belong to the connection layer and the reply reader.
#include "nodelib/retrieval.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/growing_buffer.h"
#include "nodelib/editions.h"
#include "nodelib/internal.h"

namespace mwp {

namespace {

// A cycle of redirects must not keep an open going forever; real chains are a
// handful of keys long.
constexpr int maxFetchesPerOpen = 32;
// Metadata is a small text (a manifest of a few thousand blocks stays far
// below this); a larger announcement is a broken reply, not a document.
constexpr int metadataLimitBytes = 16 * 1024 * 1024;
constexpr int metadataPieceBytes = 65536;
constexpr int discardPieceBytes = 4096;
// mwpGetKeyToMem's buffer starts at most this big (a split file's blocks fit)
// and doubles as more data arrives.
constexpr int dataFirstAllocation = 1 << 20;
constexpr size_t mimeTypeLimit = 79;

std::atomic<MwpTimeSource> timeSource{nullptr};

void _mwpCloseConnection(NodeHandle* handle) {
  _mwpDisconnect(handle);
  // The held chunk belongs to the connection just closed.
  handle->lib->chunk.reset();
  handle->lib->chunkCursor = nullptr;
  handle->lib->chunkEnd = nullptr;
  handle->lib->chunkLength = 0;
}

// Sends the identification bytes and ClientGet for uri. 0 or -1.
int _mwpSendClientGet(NodeHandle* handle, const std::string& uri) {
  char hops[16];
  std::snprintf(hops, sizeof hops, "%x", static_cast<unsigned>(handle->hopsToLive));
  std::string message(reinterpret_cast<const char*>(mwpIdBytes), sizeof mwpIdBytes);
  message += "ClientGet\nURI=" + uri + "\nHopsToLive=" + hops + "\nEndMessage\n";
  const int length = static_cast<int>(message.size());
  return _mwpSend(handle, message.data(), length) == length ? 0 : -1;
}

// Reads metadataLength bytes of metadata and parses them. Null when the
// connection ended before all of it arrived: a cut manifest or redirect
// would send the walk to the wrong key.
// *kept gets the text as it came when kept is not null.
std::unique_ptr<MetadataDoc> _mwpReadMetadata(NodeHandle* handle, std::string* kept) {
  const int length = handle->lib->metadataLength;
  std::string text;
  while (static_cast<int>(text.size()) < length) {
    const int have = static_cast<int>(text.size());
    const int piece = std::min(metadataPieceBytes, length - have);
    text.resize(static_cast<size_t>(have + piece));
    const int got = _mwpReadRaw(handle, text.data() + have, piece);
    if (got < piece) return nullptr;
  }
  mwpLog(mwpLogVerbose, "Metadata:\n--------\n%s\n--------", text.c_str());
  std::fflush(stdout);
  if (kept != nullptr) *kept = text;
  return mwpParseMetadata(text.data());
}

// A date-based redirect's fields, or none for one that cannot be dated
// (no target, an increment of 0, a CHK target), which is logged.
std::optional<MwpDateRedirect> _mwpDateRedirect(const DocumentRecord* document,
                                                const std::string& current) {
  MwpDateRedirect redirect;
  if (!mwpReadDateRedirect(document, &redirect)) {
    mwpLog(mwpLogCritical, "Date-based redirect without target in key '%s'", current.c_str());
    return std::nullopt;
  }
  if (redirect.increment == 0) {
    mwpLog(mwpLogCritical, "Date-based redirect with increment 0 in key '%s'", current.c_str());
    return std::nullopt;
  }
  if (mwpEditionKey(redirect, 0).empty()) {
    mwpLog(mwpLogCritical, "Invalid DBR target: \n%s\n -> %s", current.c_str(),
           redirect.target.c_str());
    return std::nullopt;
  }
  return redirect;
}

// An edition the walk went to, and how many earlier ones it may still try
// when that one is not in the network.
struct EditionWalk {
  MwpDateRedirect redirect;
  long long start = 0;    // of the edition being fetched
  long long current = 0;  // start of the edition the clock names
  std::string currentKey;
  std::string suffix;  // the "//" part that travels with it
  int left = 0;
};

// The document a "//" part names. A browser's address may carry the page's
// query in the part ("search.html?q=word", "style.css?v=2"): the part is
// looked up as written, and when the manifest has no such name, as the text
// before its "?". Sets *named when a named document was found.
const DocumentRecord* _mwpFindPathDocument(const MetadataDoc* metadata, const char* part,
                                       bool* named) {
  *named = false;
  if (part == nullptr || *part == '\0') return mwpFindDocument(metadata, nullptr);
  if (const DocumentRecord* document = mwpFindDocument(metadata, part)) {
    *named = true;
    return document;
  }
  const char* query = std::strchr(part, '?');
  if (query == nullptr) return nullptr;
  const std::string name(part, query);
  const DocumentRecord* document = mwpFindDocument(metadata, name.c_str());
  *named = document != nullptr && !name.empty();
  return document;
}

// A part that is empty but for a query names the default document.
bool _mwpNamesDefault(const std::string& part) { return part.empty() || part[0] == '?'; }

// Only metadata that sends a walk on is worth keeping: a key whose data is
// served is fetched anyway.
bool _mwpRedirects(const MetadataDoc& metadata) {
  return std::any_of(metadata.documents.begin(), metadata.documents.end(),
                     [](const std::unique_ptr<DocumentRecord>& document) {
                       return document->kind == mwpDocRedirect ||
                              document->kind == mwpDocDateRedirect;
                     });
}

// The cached metadata of uri for this handle's site, parsed; null when
// none is kept.
std::unique_ptr<MetadataDoc> _mwpCachedMetadata(const NodeHandle* handle, const KeyUri& uri) {
  const MwpCacheUse& use = handle->metadataCache;
  const std::shared_ptr<const std::string> text =
      use.cache->find(use.partition, uri.canonical, _mwpNow());
  if (!text) return nullptr;
  std::string copy = *text;  // parsing cuts it
  return mwpParseMetadata(copy.data());
}

void _mwpKeepMetadata(const NodeHandle* handle, const KeyUri& uri, std::string text) {
  const MwpCacheUse& use = handle->metadataCache;
  const long long lifetime = uri.kind == KeyKind::CHK ? -1 : use.mutableSeconds;
  if (lifetime == 0) return;
  use.cache->store(use.partition, uri.canonical, std::move(text), _mwpNow(), lifetime,
                   use.capacityBytes);
}

}  // namespace

void _mwpSetTimeSource(MwpTimeSource source) { timeSource.store(source); }

long long _mwpNow() {
  const MwpTimeSource source = timeSource.load();
  return source != nullptr ? source() : static_cast<long long>(std::time(nullptr));
}

int _mwpGetKey(NodeHandle* handle, const char* key) {
  mwpLog(mwpLogNormal, "Request: %s", key);
  handle->document = nullptr;
  handle->metadata.reset();

  std::string current = key;
  int consumed = 0;  // path parts used so far, across every key of the walk
  std::optional<EditionWalk> edition;  // set while current is an edition
  const bool useCache = handle->metadataCache.cache != nullptr && handle->followRedirects;
  bool refetch = false;    // current's data is wanted: ask the node for it
  for (int fetch = 1;; ++fetch) {
    handle->document = nullptr;
    // Also drops a connection an earlier open of this handle left behind.
    _mwpCloseConnection(handle);
    if (fetch > maxFetchesPerOpen) {
      mwpLog(mwpLogCritical, "Too many redirects for key '%s'", key);
      return -1;
    }
    const auto uri = mwpParseUri(current);
    const int partCount = uri->partCount;
    bool matched = false;

    std::unique_ptr<MetadataDoc> metadata;
    bool fromCache = false;  // the metadata of current came from the cache
    if (useCache && !refetch) {
      metadata = _mwpCachedMetadata(handle, *uri);
      fromCache = metadata != nullptr;
    }
    refetch = false;
    if (fromCache) {
      mwpLog(mwpLogVerbose, "Metadata of %s from the cache", uri->canonical.c_str());
    } else {
      if (_mwpConnect(handle) != 0) {
        mwpLog(mwpLogError, "Can't connect to node for key '%s'", key);
        return -1;
      }
      if (_mwpSendClientGet(handle, uri->canonical) != 0) {
        if (handle->failure == mwpFailNone) handle->failure = mwpFailBroken;
        _mwpCloseConnection(handle);
        return -1;
      }
      const int reply = _mwpRecvResponse(handle);
      const bool notFound = reply == mwpReplyDataNotFound || reply == mwpReplyRouteNotFound;
      if (edition && notFound && handle->failure == mwpFailNone) {
        if (edition->left > 0) {
          // An earlier edition, newest first; these tries are not redirects.
          --edition->left;
          edition->start -= edition->redirect.increment;
          current = mwpEditionKey(edition->redirect, edition->start) + edition->suffix;
          mwpLog(mwpLogNormal, "Edition: trying %s", current.c_str());
          --fetch;
          continue;
        }
        mwpLog(mwpLogCritical, "Edition: neither %s nor the editions before it found",
               edition->currentKey.c_str());
      }
      if (reply == mwpReplyDataFound && edition && edition->start != edition->current) {
        mwpLog(mwpLogCritical, "Edition: %s not found, serving the edition of %s (%s)",
               edition->currentKey.c_str(), mwpUtcText(edition->start).c_str(), current.c_str());
      }
      if (reply == mwpReplyDataFound) edition.reset();
      if (reply != mwpReplyDataFound) {
        if (handle->failure == mwpFailNone) {
          handle->failure = reply > 0 ? mwpFailReply : mwpFailBroken;
        }
        _mwpCloseConnection(handle);
        return -1;
      }
      if (handle->lib->metadataLength < 0 || handle->dataLength < 0 ||
          handle->lib->metadataLength > metadataLimitBytes) {
        mwpLog(mwpLogCritical, "Bad lengths from node for key '%s'", current.c_str());
        _mwpCloseConnection(handle);
        return -1;
      }
      if (handle->lib->metadataLength > 0) {
        std::string text;
        metadata = _mwpReadMetadata(handle, useCache ? &text : nullptr);
        if (!metadata) {
          mwpLog(mwpLogCritical, "Metadata of key '%s' cut short", current.c_str());
          _mwpCloseConnection(handle);
          return -1;
        }
        if (useCache && _mwpRedirects(*metadata)) _mwpKeepMetadata(handle, *uri, std::move(text));
      }
    }
    if (fromCache && edition) {
      if (edition->start != edition->current) {
        mwpLog(mwpLogCritical, "Edition: %s not found, serving the edition of %s (%s)",
               edition->currentKey.c_str(), mwpUtcText(edition->start).c_str(),
               current.c_str());
      }
      edition.reset();
    }

    if (!handle->followRedirects) {
      handle->metadata = std::move(metadata);
      handle->document = mwpFindDocument(handle->metadata.get(), nullptr);
      return 0;
    }
    // The walk ends on this key's data without a selected document.
    if (consumed >= partCount && (!metadata || partCount > 0)) {
      if (fromCache) {
        refetch = true;
        --fetch;
        continue;
      }
      handle->metadata = std::move(metadata);
      return 0;
    }
    if (!metadata) {
      // A key ending in "//" may name a key without metadata; any other path
      // cannot be followed into it.
      if (consumed == partCount - 1 && _mwpNamesDefault(uri->parts[consumed])) return 0;
      handle->failure = mwpFailMissingDocument;
      _mwpCloseConnection(handle);
      return -1;
    }

    const char* part = partCount > 0 ? uri->parts[consumed].c_str() : nullptr;
    const DocumentRecord* document = _mwpFindPathDocument(metadata.get(), part, &matched);
    if (document == nullptr) {
      const bool named = part != nullptr && !_mwpNamesDefault(part);
      document = mwpFindDocument(metadata.get(), nullptr);
      // The first unnamed document stands in for a missing one, unless the
      // caller wants to hear of it; a redirect takes the name on to its
      // target, which may have it.
      const bool standIn = document != nullptr && (document->kind == mwpDocNormal ||
                                                   document->kind == mwpDocSplitFile);
      if (document == nullptr || (named && standIn && handle->missingDocumentFails)) {
        if (named) handle->failure = mwpFailMissingDocument;
        _mwpCloseConnection(handle);
        return -1;
      }
    }
    if (const char* format = mwpGetField(document, "Info.Format")) {
      handle->mimeType = std::string(format).substr(0, mimeTypeLimit);
    }

    std::string next;
    if (document->kind == mwpDocRedirect) {
      const char* target = mwpGetField(document, "Redirect.Target");
      if (target == nullptr) {
        mwpLog(mwpLogCritical, "Redirect without target in key '%s'", current.c_str());
        _mwpCloseConnection(handle);
        return -1;
      }
      next = target;
    } else if (document->kind == mwpDocDateRedirect) {
      const std::optional<MwpDateRedirect> redirect = _mwpDateRedirect(document, current);
      if (!redirect) {
        _mwpCloseConnection(handle);
        return -1;
      }
      const long long start = mwpEditionStart(*redirect, _mwpNow());
      next = mwpEditionKey(*redirect, start);
      // Earlier editions stand in for a missing one only where time runs
      // forward through them.
      if (handle->editionFallback > 0 && redirect->increment > 0) {
        edition = EditionWalk{*redirect, start, start, next, "", handle->editionFallback};
      }
    } else {
      if (fromCache) {
        refetch = true;
        --fetch;
        continue;
      }
      handle->metadata = std::move(metadata);
      handle->document = document;
      return 0;
    }
    // The part this key could not resolve travels on to the target.
    if (!matched && consumed < partCount) {
      next += "//" + uri->parts[consumed];
      if (edition) {
        edition->suffix = "//" + uri->parts[consumed];
        edition->currentKey = next;
      }
    }
    mwpLog(mwpLogNormal, "Redirect: %s", next.c_str());
    if (matched) ++consumed;
    current = std::move(next);
    // The redirecting key's metadata goes with it; its data is never read.
  }
}

int mwpOpenKey(NodeHandle* handle, const char* key, int mode) {
  const bool read = (mode & mwpModeRead) != 0;
  const bool write = (mode & mwpModeWrite) != 0;
  if (read == write || handle == nullptr || key == nullptr) return -1;
  _mwpClearReply(handle);
  if (mode & mwpModeMetadata) handle->metadataFlag = 1;
  if (write) return _mwpOpenForWrite(handle, key);
  handle->mimeType.clear();
  handle->openMode = mode;
  const int result = _mwpGetKey(handle, key);
  if (result != 0) handle->openMode = 0;
  return result;
}

namespace {

int _mwpReadData(NodeHandle* handle, char* buffer, int length, bool readyOnly) {
  if (length <= 0 || (handle->openMode & mwpModeRead) == 0) return 0;
  const int left = handle->dataLength - handle->dataDelivered;
  if (left <= 0) return 0;
  const int got = _mwpReadRaw(handle, buffer, std::min(length, left), readyOnly);
  handle->dataDelivered += got;
  return got;
}

}  // namespace

int mwpReadKey(NodeHandle* handle, char* buffer, int length) {
  return _mwpReadData(handle, buffer, length, false);
}

int mwpReadKeyReady(NodeHandle* handle, char* buffer, int length) {
  return _mwpReadData(handle, buffer, length, true);
}

int mwpCloseKey(NodeHandle* handle) {
  if (handle->openMode & mwpModeRead) {
    handle->openMode = 0;
    _mwpCloseConnection(handle);
    return 0;
  }
  if (handle->openMode & mwpModeWrite) {
    const int result = _mwpPutFromFiles(handle);
    handle->openMode = 0;
    return result;
  }
  return -1;
}

int mwpGetKeyToMem(NodeHandle* handle, const char* key, char** dataOut,
                   char** metadataOut) {
  const int mode = mwpModeRead | (handle->metadataFlag ? mwpModeMetadata : 0);
  if (mwpOpenKey(handle, key, mode) != 0) return -1;
  if (metadataOut != nullptr) *metadataOut = nullptr;
  int result = 0;
  if (dataOut != nullptr) {
    const int length = handle->dataLength;
    if (length == INT_MAX) {
      // One more byte for the terminator would not fit an int.
      mwpCloseKey(handle);
      return -1;
    }
    if (length > 0) {
      // The buffer grows as the data arrives: a DataLength the node does not
      // follow up with bytes must not reserve memory, which safeMalloc would
      // wait for without end.
      base::growing_buffer data(length, dataFirstAllocation, 1, safeMalloc);
      while (!data.full()) {
        int room = 0;
        char* space = data.space(&room);
        const int got = mwpReadKey(handle, space, room);
        if (got <= 0) break;
        data.added(got);
      }
      result = data.size();
      data.data()[result] = '\0';
      *dataOut = data.release().release();
    }
  } else {
    std::vector<char> piece(discardPieceBytes);
    do {
      result = mwpReadKey(handle, piece.data(), discardPieceBytes);
    } while (result > 0);
  }
  mwpCloseKey(handle);
  return result;
}

}  // namespace mwp
