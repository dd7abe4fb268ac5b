// Split-file retrieval: the fetch loop launches block threads within the
// process-wide limits, learns the block size from the first full block,
// translates the byte range into blocks and writes ready blocks in order; the
// block threads fetch one key at a time, hand the data over through the
// block's state byte and go straight on with the fetch's next block while
// the limits allow. The manifest's fields are checked before any header goes
// out.
#include "gateway/splitfile.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/growing_buffer.h"
#include "base/hex.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/wake_signal.h"
#include "gateway/node_handle.h"
#include "gateway/send.h"
#include "gateway/settings.h"

namespace {

// Block states, one signed byte per block.
constexpr int8_t block_not_launched = 0;
constexpr int8_t block_requested = 1;  // a thread is fetching it
constexpr int8_t block_ready = 2;      // fetched: data and length stored, the fetch loop's
constexpr int8_t block_sent = 3;       // sent or passed over; the fetch is done with it
constexpr int8_t block_failed = -1;
constexpr int8_t block_aborted = -2;  // the fetch ended without sending it
// Before the range and never launched: only to be passed over. Kept apart
// from ready, which always holds a fetched block counted as held.
constexpr int8_t block_passed = 4;

// The fetch loop's longest pause; it ends early when a block it waits for
// is ready or a place frees. The loop also looks at the browser's socket
// after each pause, so a browser that leaves ends the fetch within one.
constexpr auto fetch_pause_longest = std::chrono::milliseconds(100);
constexpr size_t block_key_limit = 4095;
constexpr std::string_view scheme_prefix = "murkway:";

// Incremented when a block is launched (by a fetch loop, or by a block
// thread that takes its fetch's next block). working: block fetches in
// progress, decremented when a block thread gives up its place; waiting:
// blocks held, fetching or fetched and not yet sent, decremented when the
// block is sent or dropped (by the fetch loop for a block it took over, by
// the block thread for one it did not hand over). Read by every fetch loop
// and block thread to keep the limits: at most split_total_threads blocks
// in memory however slowly the browser reads.
std::atomic<int> split_working_count{0};
std::atomic<int> split_waiting_count{0};
// Fetch loops that could not launch a block for the process limits. While
// another fetch waits so, a block thread gives its place back instead of
// going on with its own fetch, so one download cannot keep the places.
std::atomic<int> split_starved_fetches{0};

// Wakes the fetch loops of the process: the next block of a fetch is ready,
// a block failed, or a place freed that any fetch may take. Block threads
// keep a reference, so a thread still ending when the process exits finds it.
std::shared_ptr<base::wake_signal> fetch_loops_wake() {
  static const std::shared_ptr<base::wake_signal> wake =
      std::make_shared<base::wake_signal>();
  return wake;
}

// Block buffers are kept for the next blocks: a fresh buffer of a block's
// size costs a page fault per 4 KiB on first touch and its release hands the
// pages back to the kernel, which together took about a quarter of a split
// download's CPU (perf, 256 MiB in 1024 blocks). At most this many bytes
// wait unused: the default 32 held blocks of 256 KiB, so that a download at
// the limits takes every buffer from the pool (with half of it kept, a run
// of sent blocks gave some back and the next fetches faulted them in again:
// 6% of a download's CPU). The pool and the held blocks never pass the held
// limit's worth together. Blocks larger than the limit are never kept.
constexpr size_t pool_keeps_bytes = 8u << 20;
constexpr int pooled_block_limit = 1 << 20;

// Gives a block's buffer back to the pool (capacity set) or frees it (0).
struct block_release {
  size_t capacity = 0;
  void operator()(char* data) const;
};
using block_buffer = std::unique_ptr<char[], block_release>;

// Free block buffers of the process. Any thread; the lock is held only
// while the list changes.
class block_pool {
 public:
  // A buffer of at least length bytes (length <= pooled_block_limit): a kept
  // one of at most twice that, or a new one. Never null.
  block_buffer take(int length) {
    const size_t wanted = static_cast<size_t>(length);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second >= wanted && it->second / 2 <= wanted) {
          block_buffer found(it->first, block_release{it->second});
          kept_bytes_ -= it->second;
          free_.erase(it);
          return found;
        }
      }
    }
    return block_buffer(static_cast<char*>(mwp::safeMalloc(length)), block_release{wanted});
  }

  void give(char* data, size_t capacity) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (kept_bytes_ + capacity <= pool_keeps_bytes) {
        free_.emplace_back(data, capacity);
        kept_bytes_ += capacity;
        return;
      }
    }
    std::free(data);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<char*, size_t>> free_;  // guarded by mutex_
  size_t kept_bytes_ = 0;                       // guarded by mutex_
};

// Never destroyed: block threads may still give buffers back while the
// process exits.
block_pool& the_block_pool() {
  static block_pool* const pool = new block_pool;
  return *pool;
}

void block_release::operator()(char* data) const {
  if (data == nullptr) return;
  if (capacity > 0) {
    the_block_pool().give(data, capacity);
  } else {
    std::free(data);
  }
}

// Reads the data of the block's key into out: a pooled buffer of the
// announced length when it is no larger than the pool's blocks, else memory
// that grows as the bytes arrive. The bytes read, fewer when the node stopped
// sending, or -1 when the key cannot be opened.
int fetch_block(mwp::NodeHandle* handle, const char* key, block_buffer* out) {
  const int mode = mwp::mwpModeRead | (handle->metadataFlag ? mwp::mwpModeMetadata : 0);
  if (mwp::mwpOpenKey(handle, key, mode) != 0) return -1;
  const int length = handle->dataLength;
  int got = 0;
  if (length > 0 && length <= pooled_block_limit) {
    block_buffer buffer = the_block_pool().take(length);
    while (got < length) {
      const int n = mwp::mwpReadKey(handle, buffer.get() + got, length - got);
      if (n <= 0) break;
      got += n;
    }
    *out = std::move(buffer);
  } else if (length > 0) {
    base::growing_buffer data(length, pooled_block_limit, 0, mwp::safeMalloc);
    while (!data.full()) {
      int room = 0;
      char* space = data.space(&room);
      const int n = mwp::mwpReadKey(handle, space, room);
      if (n <= 0) break;
      data.added(n);
    }
    got = data.size();
    *out = block_buffer(data.release().release(), block_release{});
  }
  mwp::mwpCloseKey(handle);
  return got;
}

// The per-fetch tables, for block numbers 0 to block_count + 1. Shared by the
// fetch loop and its block threads; freed when the last of them lets go.
struct fetch_tables {
  fetch_tables(int block_count, int working, int threads, int retries,
               std::optional<mwp::MwpDeadlines> deadlines)
      : state(std::make_unique<std::atomic<int8_t>[]>(static_cast<size_t>(block_count) + 2)),
        data(std::make_unique<block_buffer[]>(static_cast<size_t>(block_count) + 2)),
        length(std::make_unique<int[]>(static_cast<size_t>(block_count) + 2)),
        working_limit(working),
        thread_limit(threads),
        block_retries(retries),
        node_deadlines(deadlines),
        last_block(block_count),
        loops_wake(fetch_loops_wake()),
        cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Cuts off every node fetch of this fetch's block threads still running.
  void cancel_fetches() {
    if (!cancel.valid()) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(cancel.get(), &one, sizeof one);
  }

  // Written by the fetch loop and by the block's thread (compare-and-set).
  std::unique_ptr<std::atomic<int8_t>[]> state;
  // data and length: written by the block thread before it publishes state
  // 2; from then on the fetch loop's, until it marks the block 3. A thread
  // whose block was passed over or aborted releases its own data.
  std::unique_ptr<block_buffer[]> data;
  std::unique_ptr<int[]> length;

  // The request's limits and node settings, for every block of the fetch.
  const int working_limit;
  const int thread_limit;
  const int block_retries;
  const std::optional<mwp::MwpDeadlines> node_deadlines;

  // Launching, shared by the fetch loop and the block threads that take the
  // next block themselves (a hand-over through the fetch loop cost a sleep
  // and a wake-up of two threads per block). The lock is held only while a
  // block is picked, never across a send, a fetch or a log line.
  std::mutex launch_mutex;
  bool ended = false;  // guarded by launch_mutex: nothing more is launched
  // The manifest's block keys, entry n block n's key or null; guarded by
  // launch_mutex and read only while ended is false (they point into the
  // request's handle, which outlives the fetch loop, not the threads).
  const std::vector<const char*>* block_keys = nullptr;
  // Written under launch_mutex; read by anyone. Block threads go on with
  // the next block only once size_known: blocks before a range are never
  // launched after that.
  std::atomic<int> launched{0};
  std::atomic<int> last_block;
  std::atomic<bool> size_known{false};
  // Blocks sent or passed over in order, from block 1; written by the fetch
  // loop. A block thread wakes the loop for a ready block only when it is
  // the next one: the loop sends the run of ready blocks behind it at once.
  std::atomic<int> consumed{0};
  // This fetch counts in split_starved_fetches; the fetch loop's own.
  bool starved = false;

  std::shared_ptr<base::wake_signal> loops_wake;
  // Readable once the fetch has ended: the block threads' node waits watch
  // it. None when it could not be made (the node deadlines then end them).
  base::unique_fd cancel;
};

// A running fetch's figures for the status page: written by its fetch loop,
// read by whichever thread builds the page.
struct download_entry {
  std::string key;
  std::atomic<int> blocks_done{0};
  std::atomic<int> blocks_total{0};
  std::atomic<int64_t> bytes_sent{0};
};

// The fetches that run now. The lock guards the list only (entries come and
// go under it, so a reader holding it sees live entries); nothing is sent
// while it is held.
struct download_registry {
  std::mutex mutex;
  std::list<download_entry*> entries;
};

download_registry& downloads() {
  static download_registry registry;
  return registry;
}

// Shows one fetch on the registry for as long as it lives.
class download_listing {
 public:
  explicit download_listing(const char* key) {
    if (key == nullptr) return;
    entry_.key = key;
    std::lock_guard<std::mutex> hold(downloads().mutex);
    downloads().entries.push_back(&entry_);
    listed_ = true;
  }
  ~download_listing() {
    if (!listed_) return;
    std::lock_guard<std::mutex> hold(downloads().mutex);
    downloads().entries.remove(&entry_);
  }
  download_listing(const download_listing&) = delete;
  download_listing& operator=(const download_listing&) = delete;
  download_entry& entry() { return entry_; }

 private:
  download_entry entry_;
  bool listed_ = false;
};

struct block_job {
  std::shared_ptr<fetch_tables> tables;
  int block = 0;
  std::string key;  // at most block_key_limit characters
};

bool block_done_with(int8_t state) { return state == block_sent || state == block_aborted; }

// What came of trying to launch a fetch's next block.
enum class launch_result {
  launched,     // job holds the block's number and key
  nothing_left, // the fetch has ended or launched every block it needs
  limited,      // the process limits are reached
  no_key,       // the next block has no key; job->block names it
};

// Launches the next block of the fetch within the process limits: counts it
// as held and, unless the caller keeps the working place it has, as
// working; marks it requested and puts its number and key into job. Logs
// nothing (no lock is held across output); the caller logs the launch.
launch_result launch_next_block(fetch_tables& tables, bool keeps_working_place, block_job* job) {
  std::lock_guard<std::mutex> hold(tables.launch_mutex);
  const int n = tables.launched.load() + 1;
  if (tables.ended || n > tables.last_block.load()) return launch_result::nothing_left;
  if ((!keeps_working_place && split_working_count.load() >= tables.working_limit) ||
      split_waiting_count.load() >= tables.thread_limit) {
    return launch_result::limited;
  }
  const char* value = (*tables.block_keys)[static_cast<size_t>(n)];
  job->block = n;
  if (value == nullptr) return launch_result::no_key;
  std::string_view key = value;
  if (key.substr(0, scheme_prefix.size()) == scheme_prefix) key.remove_prefix(scheme_prefix.size());
  job->key.assign(key.substr(0, block_key_limit));
  if (!keeps_working_place) split_working_count.fetch_add(1);
  split_waiting_count.fetch_add(1);
  tables.state[n].store(block_requested);
  tables.launched.store(n);
  return launch_result::launched;
}

void log_launch(const block_job& job) {
  std::printf("forking to request block %x : SplitFile.Block.%x\n",
              static_cast<unsigned>(job.block), static_cast<unsigned>(job.block));
  mwp::mwpLog(mwp::mwpLogNormal, "Requesting block number %d : %s", job.block, job.key.c_str());
  mwp::mwpLog(mwp::mwpLogNormal, "working: %d | waiting: %d \n", split_working_count.load(),
              split_waiting_count.load());
}

// Fetches the job's block, with its retries; the bytes read, or -1.
int fetch_with_retries(fetch_tables& tables, const block_job& job, block_buffer* owned) {
  const int n = job.block;
  const char* key = job.key.c_str();
  std::printf("key: %s\n", key);
  mwp::mwpLog(mwp::mwpLogNormal, "thread: seeking key '%s'", key);
  // A failed fetch is made again, within this thread (so it stays counted
  // against both limits), unless the fetch has ended meanwhile.
  for (int attempt = 0;; ++attempt) {
    mwp::MwpHandle handle = new_gateway_handle();
    handle->deadlines = tables.node_deadlines;
    handle->watchSocket = tables.cancel.get();
    handle->watchEvents = POLLIN;
    int result = fetch_block(handle.get(), key, owned);
    mwp::mwpLog(mwp::mwpLogNormal, "thread: retcode %d fetching '%s'", result, key);
    // A connection cut mid-block returns what came; sent as a whole block it
    // would shift every later byte of the file.
    if (result >= 0 && result < handle->dataLength) {
      mwp::mwpLog(mwp::mwpLogNormal, "thread: block %d came %d of %d bytes short", n,
                  handle->dataLength - result, handle->dataLength);
      result = -1;
      owned->reset();
    }
    // The node connection goes before the next attempt.
    handle.reset();
    if (result >= 0 || attempt >= tables.block_retries ||
        block_done_with(tables.state[n].load())) {
      return result;
    }
    mwp::mwpLog(mwp::mwpLogCritical, "block %d failed: fetching it again (%d of %d)", n,
                attempt + 1, tables.block_retries);
  }
}

// True when some other fetch waits for a place this thread could give up.
bool another_fetch_waits(fetch_tables& tables) {
  int starved = split_starved_fetches.load();
  {
    std::lock_guard<std::mutex> hold(tables.launch_mutex);
    if (tables.starved) --starved;
  }
  return starved > 0;
}

// Fetches the job's block and hands it to the fetch loop, then goes on with
// the fetch's next block while the limits allow and no other fetch waits for
// a place; a ready block is the loop's from then on, and the thread never
// waits for it to be sent.
void block_fetch_thread(block_job* job) {
  fetch_tables& tables = *job->tables;
  for (;;) {
    const int n = job->block;
    block_buffer owned;
    const int result = fetch_with_retries(tables, *job, &owned);

    bool handed_over = false;
    int8_t seen = tables.state[n].load();
    if (!block_done_with(seen)) {
      if (result >= 0) {
        tables.data[n] = std::move(owned);
        tables.length[n] = result;
      }
      const bool published = tables.state[n].compare_exchange_strong(
          seen, result >= 0 ? block_ready : block_failed);
      handed_over = published && result >= 0;
      // Passed over or aborted meanwhile: the fetch never reads this data.
      if (!published && result >= 0) owned = std::move(tables.data[n]);
    }
    owned.reset();
    // A failed block, or one the fetch no longer wants, frees its place here.
    if (!handed_over) split_waiting_count.fetch_sub(1);
    // The loop waits for the next block in order (or for a failure); a
    // later block waits in the table until the loop reaches it.
    const bool wake_loop = !handed_over || n == tables.consumed.load() + 1;

    if (tables.size_known.load() && split_working_count.load() <= tables.working_limit &&
        !another_fetch_waits(tables) &&
        launch_next_block(tables, /*keeps_working_place=*/true, job) ==
            launch_result::launched) {
      if (wake_loop) tables.loops_wake->signal();
      log_launch(*job);
      continue;
    }
    split_working_count.fetch_sub(1);
    mwp::mwpLog(mwp::mwpLogNormal, "working: %d | waiting: %d \n", split_working_count.load(),
                split_waiting_count.load());
    // The place given up may be any fetch's to take.
    tables.loops_wake->signal();
    return;
  }
}

// Block threads are kept for the next blocks: a thread that has ended its
// block waits a moment for another block's job before it ends, so a
// download of many blocks starts a few threads instead of one per block
// (thread creation took 8 to 14% of a split download's CPU). An idle thread
// holds no fetch's tables and no descriptor; a process left idle returns to
// the threads it had within block_thread_idle.
constexpr auto block_thread_idle = std::chrono::milliseconds(200);

// The jobs waiting for an idle block thread. Any thread; the lock is held
// only while the queue and the idle count change.
class block_workers {
 public:
  // Hands the job to an idle thread, or starts a thread for it; false when
  // no thread can be started (the job is then released here).
  bool submit(std::unique_ptr<block_job> job) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Every queued job has an idle thread that will take it: one that
      // times out decides so under the lock, with the queue empty.
      if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(job));
        job_queued_.notify_one();
        return true;
      }
    }
    if (base::start_thread(thread_main, job.get()) != 0) return false;
    job.release();  // the thread owns it now
    return true;
  }

 private:
  static void* thread_main(void* argument);

  // The next job for a thread that has ended one, or null once it waited
  // block_thread_idle for none.
  std::unique_ptr<block_job> next_job() {
    std::unique_lock<std::mutex> hold(mutex_);
    ++idle_;
    job_queued_.wait_for(hold, block_thread_idle, [this] { return !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return nullptr;
    std::unique_ptr<block_job> job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  std::mutex mutex_;
  std::condition_variable job_queued_;
  std::deque<std::unique_ptr<block_job>> jobs_;
  size_t idle_ = 0;
};

// Never destroyed: idle block threads may still wait on it while the
// process exits.
block_workers& workers() {
  static block_workers* const all = new block_workers;
  return *all;
}

void* block_workers::thread_main(void* argument) {
  std::unique_ptr<block_job> job(static_cast<block_job*>(argument));
  while (job) {
    block_fetch_thread(job.get());
    // The fetch's tables go with the job, before the wait.
    job.reset();
    job = workers().next_job();
  }
  return nullptr;
}

// Runs the job on a block thread; false when none can be had (the job is
// then released here).
bool start_block_thread(std::unique_ptr<block_job> job) {
  return workers().submit(std::move(job));
}

// Reads the leading hexadecimal digits of a field, as the node's numbers
// are written (no digits read as 0). None when the field is missing or its
// value does not fit 62 bits, so that a layout's sums stay far from overflow.
std::optional<int64_t> hex_field(const mwp::DocumentRecord* document, const char* name) {
  const char* text = mwp::mwpGetField(document, name);
  if (text == nullptr) return std::nullopt;
  const std::string_view field(text);
  const std::string_view digits = field.substr(0, base::hex_prefix_length(field));
  if (digits.empty()) return 0;
  const std::optional<uint64_t> value = base::parse_hex(digits);
  if (!value || *value >= (uint64_t{1} << 62)) return std::nullopt;
  return static_cast<int64_t>(*value);
}

// The block keys of a manifest, found in one walk of its fields: looking
// each "SplitFile.Block.%x" name up anew would take time quadratic in the
// block count, which a manifest of many blocks turns into minutes. As a
// lookup by name would, the first field of a name decides (case ignored; a
// field without value gives no key). Entry n is block n's key or null.
std::vector<const char*> index_block_keys(const mwp::DocumentRecord* document, int block_count) {
  std::vector<const char*> keys(static_cast<size_t>(block_count) + 2, nullptr);
  std::vector<bool> seen(keys.size(), false);
  constexpr std::string_view prefix = "splitfile.block.";
  for (const mwp::MetadataField& field : document->fields) {
    const std::string_view name = field.name;
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 8) continue;
    bool matches = true;
    for (size_t i = 0; i < prefix.size() && matches; ++i) {
      matches = std::tolower(static_cast<unsigned char>(name[i])) == prefix[i];
    }
    // Only a name "%x" writes for some block number: no leading zero, no sign.
    if (!matches || name[prefix.size()] == '0') continue;
    // Eight digits at most: the number always fits.
    const std::optional<uint64_t> n = base::parse_hex(name.substr(prefix.size()));
    if (!n || *n < 1 || *n > static_cast<uint64_t>(block_count) || seen[*n]) continue;
    seen[*n] = true;
    keys[*n] = field.value ? field.value->c_str() : nullptr;
  }
  return keys;
}

// One fetch: the state of splitfile_fetch between passes of its loop.
class split_fetch {
 public:
  split_fetch(const mwp::DocumentRecord* document, split_layout layout, int working_limit,
              int thread_limit, const split_limits& limits, int client_socket,
              download_entry* shown)
      : shown_(shown),
        block_keys_(index_block_keys(document, layout.block_count)),
        size_(layout.size),
        block_count_(layout.block_count),
        client_socket_(client_socket),
        tables_(std::make_shared<fetch_tables>(layout.block_count, working_limit, thread_limit,
                                               limits.block_retries, limits.node_deadlines)) {
    tables_->block_keys = &block_keys_;
  }

  int64_t run(int64_t range_start, int64_t range_end) {
    range_start_ = range_start;
    range_end_ = range_end;
    shown_->blocks_total.store(block_count_);
    while (tables_->consumed.load() < tables_->last_block.load()) {
      const uint64_t seen = tables_->loops_wake->seen();
      // Scanning first lets a block size learned from the last pass keep
      // blocks before the range from being launched in this one.
      if (!scan_blocks() || !launch_blocks()) return finish();
      if (!next_block_waiting()) tables_->loops_wake->wait(seen, fetch_pause_longest);
      if (browser_left()) {
        mwp::mwpLog(mwp::mwpLogNormal, "splitfile: the browser left; stopping request.");
        return finish();
      }
      if (!send_ready_blocks()) return finish();
    }
    return finish();
  }

  int64_t bytes_sent() const { return sent_bytes_; }

 private:
  // Ends launching and marks every block not yet sent as aborted; ready
  // blocks are dropped here, and the threads still fetching drop theirs and
  // end. Returns the total.
  int64_t finish() {
    {
      std::lock_guard<std::mutex> hold(tables_->launch_mutex);
      tables_->ended = true;
    }
    set_starved(false);
    for (int k = 0; k <= block_count_ + 1; ++k) {
      int8_t state = tables_->state[k].load();
      while (state != block_sent && state != block_aborted &&
             !tables_->state[k].compare_exchange_weak(state, block_aborted)) {
      }
      if (state == block_ready) drop_block(k);
    }
    tables_->cancel_fetches();
    return total_;
  }

  // Releases a ready block the fetch has taken over, and its place.
  void drop_block(int k) {
    tables_->data[k].reset();
    split_waiting_count.fetch_sub(1);
    // Only a fetch waiting for places needs to hear of it.
    if (split_starved_fetches.load() > 0) tables_->loops_wake->signal();
  }

  void set_starved(bool starved) {
    std::lock_guard<std::mutex> hold(tables_->launch_mutex);
    if (starved == tables_->starved) return;
    tables_->starved = starved;
    split_starved_fetches.fetch_add(starved ? 1 : -1);
  }

  // The browser closed, broke or hung up its connection. Bytes it sends
  // (a request body) do not count.
  bool browser_left() const {
    pollfd browser{client_socket_, POLLRDHUP, 0};
    return ::poll(&browser, 1, 0) > 0 && browser.revents != 0;
  }

  void stop_on_block(int k) {
    mwp::mwpLog(mwp::mwpLogNormal, "error on block %d. stopping request.", k);
  }

  // Launches blocks in ascending order while both limits allow. False when
  // the fetch must stop (a block without a key).
  bool launch_blocks() {
    for (;;) {
      // A block thread publishes its block before it gives up its place: one
      // that ended since this pass's scan, freeing the place just seen, may
      // give the block size, which keeps blocks before the range unlaunched.
      if (block_size_ < 0 && !scan_blocks()) return false;
      auto job = std::make_unique<block_job>();
      job->tables = tables_;
      const launch_result result =
          launch_next_block(*tables_, /*keeps_working_place=*/false, job.get());
      if (result == launch_result::no_key) {
        stop_on_block(job->block);
        return false;
      }
      set_starved(result == launch_result::limited);
      if (result != launch_result::launched) return true;
      const int n = job->block;
      log_launch(*job);
      if (!start_block_thread(std::move(job))) {
        mwp::mwpLog(mwp::mwpLogError, "can't start a thread for block %d", n);
        tables_->state[n].store(block_failed);
        split_working_count.fetch_sub(1);
        split_waiting_count.fetch_sub(1);
      }
    }
  }

  // Looks at the blocks in flight: stops on a failed block that is needed,
  // and learns the block size from the first ready full block. False when the
  // fetch must stop.
  bool scan_blocks() {
    // Learning the block size may move both bounds within the loop.
    for (int k = tables_->consumed.load() + 1;
         k <= tables_->launched.load() && k <= tables_->last_block.load(); ++k) {
      const int8_t state = tables_->state[k].load();
      if (state == block_failed) {
        // A block before the range is not needed: passed over, not fatal.
        if (block_size_ > 0 && k < first_block_) {
          tables_->state[k].store(block_sent);
          continue;
        }
        stop_on_block(k);
        return false;
      }
      if (block_size_ < 0 && state == block_ready && (k < block_count_ || block_count_ == 1)) {
        if (!learn_block_size(k)) return false;
      }
    }
    return true;
  }

  // The first full block gives the block size and so the blocks of the
  // range. False when the block cannot belong to this manifest.
  bool learn_block_size(int k) {
    const int64_t length = tables_->length[k];
    // Every block but the last is full, so the size lies within the last.
    if (length <= 0 || (block_count_ - 1) * length >= size_ || size_ > block_count_ * length) {
      mwp::mwpLog(mwp::mwpLogNormal, "block %d of %d bytes does not fit size %lld", k,
                  static_cast<int>(length), static_cast<long long>(size_));
      stop_on_block(k);
      return false;
    }
    block_size_ = length;
    const int64_t end = range_end_ < 0 || range_end_ > size_ - 1 ? size_ - 1 : range_end_;
    first_block_ = static_cast<int>(range_start_ / block_size_) + 1;
    first_offset_ = range_start_ % block_size_;
    last_length_ = end - (static_cast<int>(end / block_size_)) * block_size_ + 1;
    {
      std::lock_guard<std::mutex> hold(tables_->launch_mutex);
      tables_->last_block.store(static_cast<int>(end / block_size_) + 1);
      if (tables_->launched.load() < first_block_ - 1) tables_->launched.store(first_block_ - 1);
      tables_->size_known.store(true);
    }
    last_block_ = tables_->last_block.load();
    shown_->blocks_total.store(last_block_ - first_block_ + 1);
    // Blocks before the range are passed over in order: never-launched ones
    // as passed, those still fetching as sent, so their threads drop what
    // they fetch.
    for (int b = 1; b < first_block_; ++b) {
      int8_t state = block_not_launched;
      if (tables_->state[b].compare_exchange_strong(state, block_passed)) continue;
      state = block_requested;
      tables_->state[b].compare_exchange_strong(state, block_sent);
    }
    return true;
  }

  // True when the next block in order can be sent or passed over now.
  bool next_block_waiting() const {
    if (block_size_ < 0) return false;
    const int k = tables_->consumed.load() + 1;
    const int8_t state = tables_->state[k].load();
    return state == block_ready || state == block_passed || (state == block_sent && k < first_block_);
  }

  // Writes the ready blocks that come next, in order. False when the fetch
  // must stop (a failed write, a block that disagrees with the manifest).
  bool send_ready_blocks() {
    if (block_size_ < 0) return true;
    for (int k = tables_->consumed.load() + 1; k <= last_block_; ++k) {
      const int8_t state = tables_->state[k].load();
      if ((state == block_sent || state == block_passed) && k < first_block_) {
        tables_->consumed.store(k);
        continue;
      }
      if (state != block_ready) break;
      // The block leaves the table before it is written: a failed write
      // ends the fetch, and finish finds nothing left of it to drop.
      tables_->state[k].store(block_sent);
      tables_->consumed.store(k);
      const bool ok = k < first_block_ || send_block(k);
      drop_block(k);
      if (!ok) return false;
      if (k >= first_block_) shown_->blocks_done.fetch_add(1);
    }
    return true;
  }

  bool send_block(int k) {
    const int length = tables_->length[k];
    const int64_t offset = k == first_block_ ? first_offset_ : 0;
    const int64_t count = (k == last_block_ ? last_length_ : length) - offset;
    // Blocks but the last must all be full, and no block is read past its end.
    if ((k < block_count_ && length != block_size_) || count <= 0 || offset + count > length) {
      mwp::mwpLog(mwp::mwpLogNormal, "block %d has %d bytes, not %lld", k, length,
                  static_cast<long long>(k < block_count_ ? block_size_ : offset + count));
      stop_on_block(k);
      return false;
    }
    mwp::mwpLog(mwp::mwpLogNormal, "Sending data from block %d : %d bytes", k, length);
    total_ += length;
    if (send_piece(client_socket_, std::string_view(tables_->data[k].get() + offset,
                                                    static_cast<size_t>(count))) < 0) {
      return false;
    }
    sent_bytes_ += count;
    shown_->bytes_sent.fetch_add(count);
    return true;
  }

  download_entry* const shown_;
  const std::vector<const char*> block_keys_;  // into the open key's metadata
  const int64_t size_;
  const int block_count_;
  const int client_socket_;
  const std::shared_ptr<fetch_tables> tables_;
  int64_t range_start_ = 0;
  int64_t range_end_ = -1;
  int64_t block_size_ = -1;
  int first_block_ = 0;
  int64_t first_offset_ = 0;
  int last_block_ = 0;  // the fetch loop's copy of tables_->last_block, once the size is known
  int64_t last_length_ = 0;
  int64_t total_ = 0;
  int64_t sent_bytes_ = 0;
};

}  // namespace

std::optional<split_layout> read_split_layout(const mwp::DocumentRecord* document) {
  if (document == nullptr) return std::nullopt;
  const std::optional<int64_t> size = hex_field(document, "SplitFile.Size");
  const std::optional<int64_t> count = hex_field(document, "SplitFile.BlockCount");
  if (!size) return std::nullopt;
  const int64_t blocks = count.value_or(0);
  if (blocks > split_max_blocks || blocks > *size || (blocks == 0 && *size > 0)) {
    return std::nullopt;
  }
  // Block lengths are ints, with a byte to spare for the terminator.
  if (blocks > 0 && (*size + blocks - 1) / blocks > INT32_MAX - 1) return std::nullopt;
  return split_layout{*size, static_cast<int>(blocks)};
}

int64_t splitfile_fetch(mwp::NodeHandle* handle, const split_limits& limits, int client_socket,
                        int64_t range_start, int64_t range_end,
                        int64_t* sent_out, const char* key) {
  if (sent_out != nullptr) *sent_out = 0;
  const mwp::DocumentRecord* document = handle->document;
  const std::optional<split_layout> layout = read_split_layout(document);
  if (!layout) {
    mwp::mwpLog(mwp::mwpLogCritical, "splitfile: the manifest's size or block count is unusable");
    return 0;
  }
  mwp::mwpLog(mwp::mwpLogNormal, "This is a splitfile");
  mwp::mwpLog(mwp::mwpLogNormal, "Size: %lld", static_cast<long long>(layout->size));
  mwp::mwpLog(mwp::mwpLogNormal, "Blocks: %d", layout->block_count);
  if (range_start < 0 || range_start >= layout->size ||
      (range_end >= 0 && range_end < range_start)) {
    return 0;
  }
  download_listing listing(key);
  // Limits below one would never launch anything and wait for ever.
  split_fetch fetch(document, *layout, limits.working > 0 ? limits.working : 1,
                    limits.threads > 0 ? limits.threads : 1, limits, client_socket,
                    &listing.entry());
  const int64_t total = fetch.run(range_start, range_end);
  if (sent_out != nullptr) *sent_out = fetch.bytes_sent();
  return total;
}

std::vector<split_download> split_downloads_now() {
  std::vector<split_download> shown;
  std::lock_guard<std::mutex> hold(downloads().mutex);
  for (const download_entry* entry : downloads().entries) {
    shown.push_back(split_download{entry->key, entry->blocks_done.load(),
                                   entry->blocks_total.load(), entry->bytes_sent.load()});
  }
  return shown;
}

int split_working_now() { return split_working_count.load(); }
int split_waiting_now() { return split_waiting_count.load(); }
