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

struct SplitChunk {
  std::string key;            // CHK URI the node returned; empty until then
  std::atomic<int> state{0};  // written by the manager and the chunk thread
  int index = 0;
  std::unique_ptr<char[]> buffer;  // the chunk's bytes while its thread runs
  int length = 0;
};

struct SplitJob {
  std::atomic<int> state{0};  // caller (1, 5, 6), manager (2, 4, 6), chunks (3)
  int file = -1;              // open for reading
  int chunkCount = 0;
  std::atomic<int> chunksDone{0};
  long long fileSize = 0;
  std::string path;
  const char* mimeType = nullptr;  // static text of the MIME table, or null
  std::unique_ptr<SplitChunk[]> chunks;
  SplitJob* next = nullptr;  // queue link, changed by the manager only
};

}  // namespace mwp

#endif  // MURK_NODELIB_SPLIT_JOB_H
