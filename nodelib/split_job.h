// The records of a split-file insertion: one SplitJob per file, held inside
// the caller's NodeHandle, with one SplitChunk per chunk. Shared between the
// caller, the insertion manager and the chunk threads; every word more than
// one thread writes is atomic.
#ifndef MURK_NODELIB_SPLIT_JOB_H
#define MURK_NODELIB_SPLIT_JOB_H

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/unique_fd.h"

namespace mwp {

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

// Chunk buffers come from safeMalloc and go back with std::free.
struct SplitBufferFree {
  void operator()(char* p) const { std::free(p); }
};

struct SplitChunk {
  // Written by the chunk thread before it sets state 5; read by the caller
  // once the job reached state 4.
  std::string key;
  std::atomic<int> state{0};  // written by the manager and the chunk thread
  int index = 0;              // written by the manager before the thread starts
  // The chunk's bytes while its thread runs: filled by the manager, released
  // by the chunk thread.
  std::unique_ptr<char[], SplitBufferFree> buffer;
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

}  // namespace mwp

#endif  // MURK_NODELIB_SPLIT_JOB_H
