// The split-file insertion manager: one thread per process takes jobs through
// a one-job hand-over slot, queues them, reads each chunk from its file and
// inserts it as a CHK on a thread of its own within a process-wide limit; the
// caller then inserts the manifest. ClientPut itself is insertion.cc's.
#include "nodelib/split_insert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/wake_signal.h"
#include "nodelib/insertion.h"
#include "nodelib/internal.h"

namespace mwp {

namespace {

constexpr int default_chunk_bytes = 262144;
constexpr int default_thread_limit = 8;
// Longest waits; each ends early as soon as what it waits for happened.
constexpr int manager_pass_ms = 1000;
constexpr int caller_poll_ms = 1000;
constexpr int startup_poll_ms = 500;
constexpr long dump_every_passes = 600;
constexpr size_t direct_manifest_limit = 32768;
constexpr size_t chunk_key_limit = 255;

constexpr std::string_view scheme_prefix = "murkway:";
constexpr char manifest_head[] = "Version\nRevision=1\nEndPart\nDocument\n";

// Written by mwpSetSplitChunkSize, read by mwpInsSplitFile.
std::atomic<int> chunk_size{default_chunk_bytes};
// Written before the manager runs, read by the manager and by manifests.
std::atomic<int> thread_limit{default_thread_limit};
// Chunk threads and manifest insertions running: claimed by the manager and
// by manifest insertions, given back by both.
std::atomic<int> running_count{0};
// mwpInsSplitFile calls in progress; feeds a log line only.
std::atomic<int> client_count{0};
// Claimed by the first _mwpInitSplit; set back when the start failed.
std::atomic<bool> manager_launched{false};
// Set by the manager thread once it works.
std::atomic<bool> manager_running{false};
// One job on its way to the manager: claimed empty by splitAddJob with a
// compare-exchange, emptied by the manager.
std::atomic<SplitJob*> hand_over{nullptr};
// The queue, oldest first: the manager thread's alone.
SplitJob* queue_head = nullptr;
SplitJob* queue_tail = nullptr;
// Everyone's progress: a job handed over or taken, a state changed, a chunk
// thread or manifest finished, a job retired, the manager up. Never
// destroyed: the manager waits on it until the process is gone, and
// destroying a condition variable at exit would wait for that waiter.
union Forever {
  Forever() : wakeUp() {}
  ~Forever() {}
  base::wake_signal wakeUp;
} forever;
base::wake_signal& progress = forever.wakeUp;

struct ChunkWork {
  SplitJob* job;
  SplitChunk* chunk;
};

// How chunk threads are started; null: base::start_thread.
std::atomic<MwpThreadStart> chunk_thread_start{nullptr};

int _mwpStartChunkThread(void* argument) {
  const MwpThreadStart start = chunk_thread_start.load();
  return start != nullptr ? start(chunkThread, argument)
                          : base::start_thread(chunkThread, argument);
}

}  // namespace

void _mwpSetChunkThreadStart(MwpThreadStart start) {
  chunk_thread_start.store(start);
}

namespace {

// Takes one place below the thread limit; false when none is free.
bool _mwpClaimThreadPlace() {
  const int limit = thread_limit.load();
  int running = running_count.load();
  while (running < limit) {
    if (running_count.compare_exchange_weak(running, running + 1)) return true;
  }
  return false;
}

void _mwpReleaseThreadPlace() {
  running_count.fetch_sub(1);
  progress.signal();
}

// The file name part of a path: from its last "/" on, that "/" included.
const char* _mwpFileNamePart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash);
}

bool _mwpHasExtension(const char* name) {
  std::string_view file(name);
  const size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return file.find('.') != std::string_view::npos;
}

const char* _mwpManifestMimeType(const char* uri, const char* path) {
  const char* by_uri = _mwpMimeType(uri);
  if (by_uri != nullptr && _mwpHasExtension(uri)) return by_uri;
  const char* by_path = _mwpMimeType(path);
  return by_path != nullptr ? by_path : by_uri;
}

// Reads exactly length bytes at offset. A file that shrank under us gives a
// short read: that chunk must fail rather than carry stale bytes.
bool _mwpReadChunk(int fd, char* buffer, int length, long long offset) {
  int done = 0;
  while (done < length) {
    const ssize_t got =
        ::pread(fd, buffer + done, static_cast<size_t>(length - done),
                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<int>(got);
  }
  return true;
}

// Moves a job from `from` to `to` unless someone moved it elsewhere first.
bool _mwpMoveJob(SplitJob* job, SplitJobState from, SplitJobState to) {
  const bool moved = job->state.compare_exchange_strong(from, to);
  if (moved) progress.signal();
  return moved;
}

void _mwpUnlinkJob(SplitJob* previous, SplitJob* job) {
  if (previous == nullptr) {
    queue_head = job->next;
  } else {
    previous->next = job->next;
  }
  if (queue_tail == job) queue_tail = previous;
  job->next = nullptr;
}

// Each pass first: finished chunk sets go on to the manifest, failed jobs
// and jobs with an outcome leave the queue.
void _mwpRetireJobs() {
  SplitJob* previous = nullptr;
  SplitJob* job = queue_head;
  while (job != nullptr) {
    SplitJob* const next = job->next;
    if (job->state.load() == SplitJobState::badNews) {
      _mwpMoveJob(job, SplitJobState::badNews, SplitJobState::failed);
    } else if (job->state.load() == SplitJobState::inserting &&
               job->chunksDone.load() >= job->chunkCount) {
      _mwpMoveJob(job, SplitJobState::inserting, SplitJobState::manifest);
    }
    const SplitJobState state = job->state.load();
    if (state == SplitJobState::success || state == SplitJobState::failed) {
      mwpLog(mwpLogVerbose, "Queue dump: before ditching job for '%s'",
             job->path.c_str());
      _mwpDumpQueue();
      _mwpUnlinkJob(previous, job);
      mwpLog(mwpLogVerbose, "Queue dump: after ditching");
      _mwpDumpQueue();
      // The caller may release the job from here on.
      job->withManager.store(false);
      progress.signal();
    } else {
      previous = job;
    }
    job = next;
  }
}

// Then the job in the slot joins the queue (and the pass launches nothing).
void _mwpTakeJob(SplitJob* job) {
  mwpLog(mwpLogVerbose, "splitInsMgr: got req to insert file '%s'",
         job->path.c_str());
  mwpLog(mwpLogVerbose, "Queue dump: before adding job for '%s'",
         job->path.c_str());
  _mwpDumpQueue();
  job->next = nullptr;
  if (queue_tail == nullptr) {
    queue_head = job;
  } else {
    queue_tail->next = job;
  }
  queue_tail = job;
  job->state.store(SplitJobState::inserting);
  hand_over.store(nullptr);
  progress.signal();
  mwpLog(mwpLogVerbose, "Queue dump: after adding new job");
  _mwpDumpQueue();
}

enum class Launch { started, chunkFailed, threadFailed };

// Reads one chunk and starts its thread; the caller holds a thread place
// for it, which stays taken only when the thread started.
Launch _mwpLaunchChunk(SplitJob* job, int index) {
  SplitChunk& chunk = job->chunks[index];
  chunk.state.store(SplitChunkState::running);
  const long long offset = static_cast<long long>(index) * job->chunkSize;
  chunk.index = index;
  chunk.length = index == job->chunkCount - 1
                     ? static_cast<int>(job->fileSize - offset)
                     : job->chunkSize;
  chunk.buffer.reset(static_cast<char*>(safeMalloc(chunk.length)));
  if (!_mwpReadChunk(job->file.get(), chunk.buffer.get(), chunk.length, offset)) {
    mwpLog(mwpLogError, "splitmgr: short read of chunk %d, file %s", index,
           job->path.c_str());
    chunk.buffer.reset();
    chunk.state.store(SplitChunkState::failed);
    _mwpMoveJob(job, SplitJobState::inserting, SplitJobState::badNews);
    _mwpReleaseThreadPlace();
    return Launch::chunkFailed;
  }
  mwpLog(mwpLogVerbose, "splitmgr: launching thread for chunk %d, file %s",
         index, job->path.c_str());
  auto work = std::make_unique<ChunkWork>(ChunkWork{job, &chunk});
  job->threadsRunning.fetch_add(1);
  if (_mwpStartChunkThread(work.get()) != 0) {
    job->threadsRunning.fetch_sub(1);
    mwpLog(mwpLogError, "thread launch failed: chunk %d, file %s", index,
           job->path.c_str());
    chunk.state.store(SplitChunkState::waiting);
    chunk.buffer.reset();
    _mwpReleaseThreadPlace();
    return Launch::threadFailed;
  }
  work.release();  // the thread owns it now
  return Launch::started;
}

// Otherwise chunks are launched: waiting chunks, oldest job first and in
// index order, while places below the limit are free. False when a chunk
// thread could not be started.
bool _mwpLaunchChunks() {
  for (SplitJob* job = queue_head; job != nullptr; job = job->next) {
    for (int i = 0; i < job->chunkCount; ++i) {
      // A job that stopped inserting (a chunk failed) launches no more.
      if (job->state.load() != SplitJobState::inserting) break;
      if (job->chunks[i].state.load() != SplitChunkState::waiting) continue;
      if (!_mwpClaimThreadPlace()) return true;
      const Launch launched = _mwpLaunchChunk(job, i);
      if (launched == Launch::threadFailed) return false;
    }
  }
  return true;
}

// Appends one formatted manifest line (lines are short: a label and a number).
[[gnu::format(printf, 2, 3)]] void _mwpAppendLine(std::string* text,
                                               const char* format, ...) {
  char line[96];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length > 0) text->append(line, std::min<size_t>(length, sizeof line - 1));
}

std::string _mwpBuildManifest(const SplitJob& job) {
  std::string text;
  text.reserve(static_cast<size_t>(job.chunkCount) * 128 + 256);
  text.append(manifest_head);
  _mwpAppendLine(&text, "SplitFile.Size=%llx\n",
              static_cast<unsigned long long>(job.fileSize));
  _mwpAppendLine(&text, "SplitFile.BlockCount=%x\n",
              static_cast<unsigned>(job.chunkCount));
  for (int i = 0; i < job.chunkCount; ++i) {
    _mwpAppendLine(&text, "SplitFile.Block.%x=", static_cast<unsigned>(i + 1));
    text.append(job.chunks[i].key);
    text.push_back('\n');
  }
  if (job.mimeType) {
    text.append("Info.Format=").append(*job.mimeType).push_back('\n');
  }
  text.append("End\n");
  return text;
}

// Waits until pred() holds, waking on progress, at most ms between looks.
template <class Pred>
void _mwpWaitUntil(Pred pred, int ms) {
  for (;;) {
    const uint64_t seen = progress.seen();
    if (pred()) return;
    progress.wait(seen, std::chrono::milliseconds(ms));
  }
}

}  // namespace

int _mwpInitSplit(int threads) {
  bool launched = false;
  if (!manager_launched.compare_exchange_strong(launched, true)) {
    mwpLog(mwpLogCritical,
           "_mwpInitSplit: error - this func was called earlier");
    return 0;
  }
  mwpLog(mwpLogNormal, "_mwpInitSplit: launching splitfile insert manager");
  if (threads > 0) {
    thread_limit.store(threads);
  } else if (threads < 0) {
    mwpLog(mwpLogError, "_mwpInitSplit: thread limit %d refused, keeping %d",
           threads, thread_limit.load());
  }
  if (base::start_thread(splitInsMgr, nullptr) != 0) {
    const int err = errno;
    char reason[256];
    mwpLog(mwpLogError,
           "_mwpInitSplit: cannot start the splitfile insert manager: %s",
           strerror_r(err, reason, sizeof reason));
    manager_launched.store(false);
    return -1;
  }
  _mwpWaitUntil([] { return manager_running.load(); }, startup_poll_ms);
  mwpLog(mwpLogNormal,
         "_mwpInitSplit: splitfile insert manager now running, max %d threads",
         thread_limit.load());
  return 0;
}

int mwpSetSplitThreads(int threads) {
  if (manager_launched.load()) {
    mwpLog(mwpLogError,
           "mwpSetSplitThreads: cannot call this after calling mwpStartup()");
  } else if (threads < 1) {
    mwpLog(mwpLogError, "mwpSetSplitThreads: thread limit %d refused", threads);
  } else {
    thread_limit.store(threads);
  }
  return 0;
}

int mwpSetSplitChunkSize(int size) {
  if (size < 1) {
    mwpLog(mwpLogError, "mwpSetSplitChunkSize: chunk size %d refused", size);
  } else {
    chunk_size.store(size);
  }
  return chunk_size.load();
}

int mwpInsSplitFile(NodeHandle* handle, const char* uri, const char* path) {
  return mwpInsSplitFileAs(handle, uri, path, nullptr);
}

int mwpInsSplitFileAs(NodeHandle* handle, const char* uri, const char* path,
                      const char* mimeType) {
  if (handle == nullptr || uri == nullptr || path == nullptr) return -1;
  _mwpClearReply(handle);
  if (!manager_running.load()) {
    mwpLog(mwpLogError,
           "mwpInsSplitFile: the splitfile insert manager is not running "
           "(mwpStartup not run)");
    return -1;
  }
  struct stat status;
  if (::stat(path, &status) != 0) {
    mwpLog(mwpLogError, "mwpInsSplitFile: cannot stat '%s'", path);
    return -1;
  }
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  base::unique_fd file(fd);
  if (!file.valid()) {
    mwpLog(mwpLogError, "mwpInsSplitFile: cannot open '%s'", path);
    return -1;
  }
  // The size is taken from the file actually opened. Anything but a regular
  // file (a pipe, a device) has no size to cut by and would be stored empty.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    mwpLog(mwpLogError, "mwpInsSplitFile: '%s' is not a regular file", path);
    return -1;
  }
  const int size = chunk_size.load();
  const long long count = (status.st_size + size - 1) / size;
  if (count > INT_MAX / 2) {
    mwpLog(mwpLogError, "mwpInsSplitFile: '%s' has too many chunks", path);
    return -1;
  }

  SplitJob& job = handle->lib->splitJob;
  job.fileSize = status.st_size;
  job.chunksDone.store(0);
  job.chunkCount = static_cast<int>(count);
  job.chunks = std::make_unique<SplitChunk[]>(static_cast<size_t>(count));
  job.state.store(SplitJobState::waiting);
  job.file = std::move(file);
  job.next = nullptr;
  job.path = path;
  const char* type = mimeType != nullptr ? mimeType : _mwpManifestMimeType(uri, path);
  job.mimeType = type != nullptr ? std::optional<std::string>(type) : std::nullopt;
  job.chunkSize = size;
  job.threadsRunning.store(0);
  splitAddJob(&job);
  client_count.fetch_add(1);

  _mwpWaitUntil(
      [&] {
        const SplitJobState state = job.state.load();
        return state == SplitJobState::manifest || state == SplitJobState::failed;
      },
      caller_poll_ms);
  job.file.reset();

  int result = -1;
  if (job.state.load() == SplitJobState::failed) {
    mwpLog(mwpLogCritical, "mwpInsSplitFile: insert of '%s' failed", path);
  } else {
    mwpLog(mwpLogNormal, "mwpInsSplitFile: insert of '%s' successful", path);
    result = insertSplitManifest(handle, uri, _mwpFileNamePart(job.path));
    job.state.store(result == 0 ? SplitJobState::success : SplitJobState::failed);
    progress.signal();
  }
  // Chunk threads of a failed job may still be finishing, and the manager
  // retires the job on its next pass: both still use the chunk table.
  _mwpWaitUntil(
      [&] { return !job.withManager.load() && job.threadsRunning.load() == 0; },
      caller_poll_ms);
  job.chunks.reset();
  client_count.fetch_sub(1);
  return result;
}

int mwpSplitProgress(const NodeHandle* handle) {
  return handle != nullptr ? handle->lib->splitJob.chunksDone.load() : 0;
}

void splitAddJob(SplitJob* job) {
  mwpLog(mwpLogVerbose, "splitAddJob: adding job to insert '%s'",
         job->path.c_str());
  job->state.store(SplitJobState::waiting);
  for (int i = 0; i < job->chunkCount; ++i) {
    job->chunks[i].key.clear();
    job->chunks[i].state.store(SplitChunkState::waiting);
  }
  job->withManager.store(true);
  for (;;) {
    const uint64_t seen = progress.seen();
    SplitJob* empty = nullptr;
    if (hand_over.compare_exchange_strong(empty, job)) break;
    mwpLog(mwpLogVerbose,
           "splitAddJob: waiting for split insert queue to come free");
    progress.wait(seen, std::chrono::milliseconds(caller_poll_ms));
  }
  progress.signal();
  mwpLog(mwpLogVerbose, "splitAddJob: queued job to insert '%s'",
         job->path.c_str());
}

void* splitInsMgr(void*) {
  queue_head = nullptr;
  queue_tail = nullptr;
  hand_over.store(nullptr);
  // The count is taken before anyone can know the manager runs: a job handed
  // over right after the flag is up then ends the first wait at once instead
  // of sleeping through the whole pass.
  uint64_t seen = progress.seen();
  manager_running.store(true);
  progress.signal();
  for (long pass = 1;; ++pass) {
    progress.wait(seen, std::chrono::milliseconds(manager_pass_ms));
    // Whatever is reported from here on ends the next wait at once.
    seen = progress.seen();
    if (pass % dump_every_passes == 0) {
      mwpLog(mwpLogVerbose,
             "%d threads running, %d clients, queue dump follows",
             running_count.load(), client_count.load());
      _mwpDumpQueue();
    }
    _mwpRetireJobs();
    if (SplitJob* job = hand_over.load()) {
      _mwpTakeJob(job);
      continue;
    }
    if (!_mwpLaunchChunks()) {
      // The chunk waits for the next pass: the place this pass gave back is
      // no reason to come back at once and fail again, as fast as the
      // thread can spin, while threads are short.
      seen = progress.seen();
    }
  }
}

void* chunkThread(void* item) {
  const std::unique_ptr<ChunkWork> work(static_cast<ChunkWork*>(item));
  SplitJob* const job = work->job;
  SplitChunk* const chunk = work->chunk;
  const int pid = static_cast<int>(getpid());
  const MwpHandle owner = mwpCreateHandle();
  NodeHandle* const handle = owner.get();
  mwpLog(mwpLogNormal, "%d:chunkThread: inserting chunk index %d of %s", pid,
         chunk->index, job->path.c_str());
  int rc = mwpPutKeyFromMem(handle, "CHK@", chunk->buffer.get(), nullptr,
                            chunk->length);
  if (rc == 0 && handle->replyUri.empty()) {
    // A manifest line without a key would lose the chunk for good.
    mwpLog(mwpLogError, "%d:chunkThread: node named no key for chunk index %d",
           pid, chunk->index);
    rc = -1;
  }
  chunk->buffer.reset();
  if (rc != 0) {
    mwpLog(mwpLogNormal,
           "%d:chunkThread: failed to insert chunk index %d of %s", pid,
           chunk->index, job->path.c_str());
    chunk->state.store(SplitChunkState::failed);
    _mwpMoveJob(job, SplitJobState::inserting, SplitJobState::badNews);
    running_count.fetch_sub(1);
  } else {
    // The key is in place before the job can count the chunk as done.
    chunk->key = handle->replyUri.substr(0, chunk_key_limit);
    chunk->state.store(SplitChunkState::inserted);
    job->chunksDone.fetch_add(1);
    mwpLog(mwpLogNormal,
           "%d:chunkThread: inserted chunk index %d of %s\nkey=%s", pid,
           chunk->index, job->path.c_str(), chunk->key.c_str());
    const int now = running_count.fetch_sub(1) - 1;
    mwpLog(mwpLogVerbose, "%d:chunkThread: %d threads now running", pid, now);
  }
  // The last touch of the job: from here its caller may release it.
  job->threadsRunning.fetch_sub(1);
  progress.signal();
  return nullptr;
}

int insertSplitManifest(NodeHandle* handle, const char* uri,
                        const char* fileName) {
  mwpLog(mwpLogNormal, "Creating splitfile manifest");
  // A manifest insertion takes a place below the thread limit like a chunk.
  _mwpWaitUntil(_mwpClaimThreadPlace, caller_poll_ms);
  const std::string manifest = _mwpBuildManifest(handle->lib->splitJob);
  mwpLog(mwpLogVerbose, "%s: Inserting manifest:\n%s", fileName,
         manifest.c_str());
  std::string_view target_view(uri);
  if (target_view.substr(0, scheme_prefix.size()) == scheme_prefix) {
    target_view.remove_prefix(scheme_prefix.size());
  }
  const std::string target(target_view);

  if (target.compare(0, 4, "CHK@") != 0 &&
      manifest.size() > direct_manifest_limit) {
    const MwpHandle full = mwpCreateHandle();
    const bool stored =
        mwpPutKeyFromMem(full.get(), "CHK@", nullptr, manifest.c_str(), 0) == 0 &&
        !full->replyUri.empty();
    const std::string redirect = std::string(manifest_head) +
                                 "Redirect.Target=" + full->replyUri + "\nEnd\n";
    if (!stored) {
      mwpLog(mwpLogCritical,
             "insertSplitManifest(): failed to insert manifest");
      _mwpReleaseThreadPlace();
      return -1;
    }
    if (mwpPutKeyFromMem(handle, target.c_str(), nullptr, redirect.c_str(),
                         0) != 0) {
      mwpLog(mwpLogCritical,
             "insertSplitManifest(): failed to insert redirect to split "
             "manifest");
      _mwpReleaseThreadPlace();
      return -1;
    }
  } else if (mwpPutKeyFromMem(handle, target.c_str(), nullptr, manifest.c_str(),
                              0) != 0) {
    mwpLog(mwpLogCritical,
           "insertSplitManifest(): failed to insert direct split manifest");
    _mwpReleaseThreadPlace();
    return -1;
  }
  mwpLog(mwpLogNormal, "%s: successfully inserted splitfile manifest",
         manifest.c_str());
  _mwpReleaseThreadPlace();
  return 0;
}

void _mwpDumpQueue() {
  std::string line;
  for (const SplitJob* job = queue_head; job != nullptr; job = job->next) {
    line.assign(_mwpFileNamePart(job->path));
    _mwpAppendLine(&line, "(%d): ", job->chunkCount);
    switch (job->state.load()) {
      case SplitJobState::waiting:
        line.append("waiting");
        break;
      case SplitJobState::inserting:
        for (int i = 0; i < job->chunkCount; ++i) {
          const SplitChunkState state = job->chunks[i].state.load();
          if (state == SplitChunkState::none || state == SplitChunkState::waiting) {
            _mwpAppendLine(&line, "%d,", i);
          } else if (state == SplitChunkState::running) {
            _mwpAppendLine(&line, "(%d),", i);
          }
        }
        break;
      case SplitJobState::badNews:
        line.append("badnews");
        break;
      case SplitJobState::manifest:
        line.append("inserting manifest");
        break;
      case SplitJobState::success:
        line.append("success");
        break;
      case SplitJobState::failed:
        line.append("failed");
        break;
      default:
        break;
    }
    mwpLog(mwpLogVerbose, "%s", line.c_str());
  }
}

}  // namespace mwp
