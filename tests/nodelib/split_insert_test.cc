// The split-file insertion manager: chunks and manifests as murknode stores
// them (read back with a ClientGet of our own), the redirect of large
// manifests, refused chunks, and — against a node that holds each put until
// the test lets it go — the thread limit, the order of launches and a file
// that shrinks under the manager.
#include "nodelib/split_insert.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "nodelib/internal.h"
#include "tests/support/capture.h"
#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace mwp {
namespace {

using murk_test::CapturedStdout;
using murk_test::FetchedKey;
using murk_test::mwp_get;
using murk_test::TempDir;
using namespace std::chrono_literals;

// The gated tests are built on this figure. With four threads the node sees "AAAA" before anything
// is released, and the file that shrinks is cut at byte 450 so that chunk 4 is the first one left
// short. Changing the limit means reworking those literals too.
constexpr int test_thread_limit = 4;
constexpr int default_chunk_bytes = 262144;

// The manager runs once per process, as after mwpStartup, with a thread
// limit set before it started.
void start_manager_once() {
  // A function-local static runs its initializer once, so later tests get the stored result. The
  // limit is set first because mwpSetSplitThreads is refused once the manager runs; a failed start
  // stays false and fails the tests that follow as well.
  static const bool started = [] {
    mwpSetSplitThreads(test_thread_limit);
    return _mwpInitSplit(0) == 0;
  }();
  ASSERT_TRUE(started);
}

// The settings belong to the whole process and outlive a test, so a test has to call this,
// directly or through start_node, before it inserts. Port and address are stored in network byte
// order, as sockaddr_in requires.
void point_library_at(int port) {
  LibrarySettings& settings = _mwpSettings();
  settings.nodeAddress = sockaddr_in{};
  settings.nodeAddress.sin_family = AF_INET;
  settings.nodeAddress.sin_port = htons(static_cast<uint16_t>(port));
  settings.nodeAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  settings.defaultHopsToLive = 10;
}

// The generator is seeded with a fixed number, so a given size and seed produce the same bytes on
// every run and a failure can be repeated.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

// The "SplitFile.Block.N=" values of a manifest, in order.
std::vector<std::string> block_keys(const std::string& manifest) {
  std::vector<std::string> keys;
  size_t at = 0;
  // The pattern begins with the newline before the line, so it matches only at a line start, and
  // its final dot keeps SplitFile.BlockCount out.
  while ((at = manifest.find("\nSplitFile.Block.", at)) != std::string::npos) {
    const size_t equals = manifest.find('=', at);
    const size_t end = manifest.find('\n', equals);
    keys.push_back(manifest.substr(equals + 1, end - equals - 1));
    // The search resumes on the newline that ends this line, not after it, because that newline is
    // also the first character of the next match. Starting one further on would skip every second
    // block.
    at = end;
  }
  return keys;
}

// Builds the whole text so that tests can compare for equality and catch extra or misplaced lines.
// Numbers are lowercase hex and blocks count from 1: 600000 bytes in three chunks give Size=927c0,
// BlockCount=3 and Block.1 to Block.3, and the last of 700 blocks is Block.2bc.
std::string expected_manifest(long long size,
                              const std::vector<std::string>& keys,
                              const char* mime) {
  char line[128];
  std::snprintf(line, sizeof line,
                "SplitFile.Size=%llx\nSplitFile.BlockCount=%zx\n", size,
                keys.size());
  std::string text =
      std::string("Version\nRevision=1\nEndPart\nDocument\n") + line;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The buffer is reused here, so its first contents must already be copied into text. It holds
    // just the name and number; the key is appended as a string, and its length cannot overflow
    // the buffer.
    std::snprintf(line, sizeof line, "SplitFile.Block.%zx=", i + 1);
    text += line + keys[i] + "\n";
  }
  if (mime != nullptr) text += std::string("Info.Format=") + mime + "\n";
  return text + "End\n";
}

// The manager and the chunk size are shared by the process, while the directory, node and handle
// are new for each test. Tests lower the chunk size to 8 or 100 bytes, so it is put back both
// before and after a test.
class SplitInsert : public ::testing::Test {
 protected:
  void SetUp() override {
    start_manager_once();
    mwpSetSplitChunkSize(default_chunk_bytes);
    handle_ = mwpCreateHandle();
  }
  void TearDown() override {
    mwpSetSplitChunkSize(default_chunk_bytes);
    handle_.reset();
  }
  // Starts murknode (with extra options) and points the library at it.
  void start_node(const std::vector<std::string>& extra = {}) {
    node_ = murk_test::start_murknode(dir_, extra);
    ASSERT_TRUE(node_.process != nullptr) << "murknode did not start";
    point_library_at(node_.port);
  }
  std::string write_input(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    murk_test::write_file(path, bytes);
    return path;
  }

  // Members are destroyed in reverse order, so the node goes before the directory it was started
  // on.
  TempDir dir_;
  murk_test::RunningNode node_;
  MwpHandle handle_;
};

TEST_F(SplitInsert, CutsAFileIntoChunksAndListsThemInTheManifest) {
  start_node();
  const std::string bytes = random_bytes(600000, 1);
  const std::string path = write_input("movie.bin", bytes);
  ASSERT_EQ(
      0, mwpInsSplitFile(handle_.get(), "murkway:KSK@films/movie.bin", path.c_str()))
      << node_.process->describe();
  // The reply URI carries the key without the "murkway:" prefix it was given.
  EXPECT_EQ("KSK@films/movie.bin", handle_->replyUri);
  EXPECT_EQ(SplitJobState::success, handle_->lib->splitJob.state.load());

  const FetchedKey manifest = mwp_get(node_.port, "KSK@films/movie.bin");
  ASSERT_EQ("DataFound\n", manifest.reply);
  EXPECT_EQ("", manifest.data);
  const std::vector<std::string> keys = block_keys(manifest.metadata);
  ASSERT_EQ(3u, keys.size()) << manifest.metadata;
  EXPECT_EQ(expected_manifest(600000, keys, "application/octet-stream"),
            manifest.metadata);
  EXPECT_NE(std::string::npos,
            manifest.metadata.find("\nSplitFile.Size=927c0\n"));

  // 600000 bytes are two full chunks of 262144, together 524288, and a last one of 75712. The
  // ASSERT on three keys above keeps the index within this array.
  const size_t lengths[] = {262144, 262144, 75712};
  std::string joined;
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(0u, keys[i].rfind("CHK@", 0));
    const FetchedKey block = mwp_get(node_.port, keys[i]);
    EXPECT_EQ(lengths[i], block.data.size());
    joined += block.data;
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print 600000 bytes of binary data.
  EXPECT_TRUE(joined == bytes);
}

TEST_F(SplitInsert, EmptyFileGetsAManifestWithoutBlocks) {
  start_node();
  const std::string path = write_input("empty.txt", "");
  ASSERT_EQ(0, mwpInsSplitFile(handle_.get(), "KSK@empty.txt", path.c_str()));
  const FetchedKey manifest = mwp_get(node_.port, "KSK@empty.txt");
  // A size of zero yields BlockCount=0 and no block lines, yet the manifest is still stored, with
  // the type taken from the .txt ending.
  EXPECT_EQ(expected_manifest(0, {}, "text/plain"), manifest.metadata);
}

TEST_F(SplitInsert, MimeTypeFromTheKeyElseFromTheFileName) {
  start_node();
  struct Case {
    const char* uri;
    const char* file;
    const char* mime;  // null: no Info.Format line
  };
  const Case cases[] = {
      {"KSK@m1/page.html", "data.bin", "text/html"},  // the key wins
      {"KSK@m2/page.xyz", "page.html", "text/html"},  // unknown: the file's
      {"KSK@m3", "song.mp3", "audio/mpeg"},           // none: the file's
      {"KSK@m4/a.xyz", "b.xyz", nullptr},             // neither known
      {"KSK@m5", "README", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::string path = write_input(c.file, "some bytes");
    ASSERT_EQ(0, mwpInsSplitFile(handle_.get(), c.uri, path.c_str()));
    const FetchedKey manifest = mwp_get(node_.port, c.uri);
    // The input "some bytes" is 10 bytes long. The block keys are taken from the manifest itself,
    // so what this checks is everything around them, above all whether the Info.Format line is
    // there.
    EXPECT_EQ(expected_manifest(10, block_keys(manifest.metadata), c.mime),
              manifest.metadata);
  }
}

TEST_F(SplitInsert, LargeManifestGoesToACheckedKeyBehindARedirect) {
  start_node();
  // 700 chunks of 8 bytes: their manifest lines pass 32768 characters.
  mwpSetSplitChunkSize(8);
  const std::string path = write_input("many.bin", random_bytes(5600, 2));
  ASSERT_EQ(0, mwpInsSplitFile(handle_.get(), "KSK@big", path.c_str()));

  const FetchedKey redirect = mwp_get(node_.port, "KSK@big");
  const std::string head =
      "Version\nRevision=1\nEndPart\nDocument\nRedirect.Target=";
  ASSERT_EQ(0u, redirect.metadata.rfind(head, 0)) << redirect.metadata;
  const size_t end = redirect.metadata.find('\n', head.size());
  const std::string target =
      redirect.metadata.substr(head.size(), end - head.size());
  // Rebuilding the text from the extracted target shows that the redirect holds that one target
  // and nothing else, such as leftover SplitFile lines.
  EXPECT_EQ(head + target + "\nEnd\n", redirect.metadata);
  EXPECT_EQ(0u, target.rfind("CHK@", 0));

  const FetchedKey full = mwp_get(node_.port, target);
  const std::vector<std::string> keys = block_keys(full.metadata);
  ASSERT_EQ(700u, keys.size());
  // Guards the premise of the test: if shorter keys or fewer chunks brought the manifest under
  // this size, the redirect would no longer be what is being tested.
  EXPECT_GT(full.metadata.size(), 32768u);
  EXPECT_TRUE(expected_manifest(5600, keys, "application/octet-stream") ==
              full.metadata);

  // A manifest going to a CHK is stored there directly, whatever its size.
  ASSERT_EQ(0, mwpInsSplitFile(handle_.get(), "CHK@", path.c_str()));
  EXPECT_EQ(0u, handle_->replyUri.rfind("CHK@", 0));
  EXPECT_TRUE(full.metadata == mwp_get(node_.port, handle_->replyUri).metadata);
}

TEST_F(SplitInsert, RefusedChunkFailsTheJobAndTheManagerCarriesOn) {
  // The node refuses its second ClientPut: a chunk.
  start_node({"--fail-put", "2"});
  const std::string path = write_input("three.bin", random_bytes(600000, 3));
  CapturedStdout out;
  EXPECT_EQ(-1, mwpInsSplitFile(handle_.get(), "KSK@refused", path.c_str()));
  const std::string log = out.text();
  EXPECT_EQ(SplitJobState::failed, handle_->lib->splitJob.state.load());
  EXPECT_NE(std::string::npos,
            log.find("mwpInsSplitFile: insert of '" + path + "' failed\n"))
      << log;
  // A job with a refused chunk must not publish a manifest, since that would list a block the node
  // does not hold.
  EXPECT_EQ("DataNotFound\n", mwp_get(node_.port, "KSK@refused").reply);

  // The same handle takes the next job once the manager let go of the first.
  ASSERT_EQ(0, mwpInsSplitFile(handle_.get(), "KSK@refused", path.c_str()));
  EXPECT_EQ(3u, block_keys(mwp_get(node_.port, "KSK@refused").metadata).size());
}

// Refuses the first two chunk-thread starts, noting when each start was
// tried, then starts threads as the library does.
std::atomic<int> start_attempts{0};
// Times of the first three attempts, indexed by attempt number. They are atomic so that the
// launching thread can write them while the test thread reads.
std::atomic<long long> start_attempt_ms[3];

// Uses the steady clock, so a change of the wall clock cannot distort the gaps measured between
// attempts.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// fetch_add returns the count before the call, so attempts 0 and 1 fail with EAGAIN and attempt 2
// is the first to start a thread. The time is stored before the refusal so that failed attempts
// are measured too.
int refuse_two_starts(void* (*body)(void*), void* argument) {
  const int attempt = start_attempts.fetch_add(1);
  if (attempt < 3) start_attempt_ms[attempt].store(now_ms());
  if (attempt < 2) {
    errno = EAGAIN;
    return -1;
  }
  return base::start_thread(body, argument);
}

TEST_F(SplitInsert, ChunkThreadThatCannotStartWaitsForTheNextPass) {
  start_node();
  start_attempts.store(0);
  const std::string path = write_input("retry.bin", random_bytes(1000, 4));
  CapturedStdout out;
  _mwpSetChunkThreadStart(refuse_two_starts);
  const int result = mwpInsSplitFile(handle_.get(), "KSK@retry", path.c_str());
  // The normal start is restored before any assertion can leave the test; otherwise the hook would
  // stay in place for the tests after it.
  _mwpSetChunkThreadStart(nullptr);
  ASSERT_EQ(0, result) << out.text();
  // 1000 bytes make a single chunk: two refusals and one start. The manifest's own put does not
  // add to the count.
  ASSERT_EQ(3, start_attempts.load());
  // The place a failed start gave back is not progress: trying again at
  // once would spin for as long as threads are short.
  EXPECT_GE(start_attempt_ms[1].load() - start_attempt_ms[0].load(), 500);
  EXPECT_GE(start_attempt_ms[2].load() - start_attempt_ms[1].load(), 500);
  const std::string failed =
      "thread launch failed: chunk 0, file " + path + "\n";
  const std::string log = out.text();
  const size_t first = log.find(failed);
  ASSERT_NE(std::string::npos, first) << log;
  EXPECT_NE(std::string::npos, log.find(failed, first + 1));
  EXPECT_EQ(1u, block_keys(mwp_get(node_.port, "KSK@retry").metadata).size());
}

TEST_F(SplitInsert, FilesThatCannotBeReadFailAtOnce) {
  // No node is started, because both calls are expected to fail on the file itself: the first path
  // does not exist, and the second is a directory, which can be examined but is not a regular
  // file.
  point_library_at(murk_test::free_port());
  CapturedStdout out;
  EXPECT_EQ(-1,
            mwpInsSplitFile(handle_.get(), "KSK@x", dir_.file("missing").c_str()));
  EXPECT_EQ(-1, mwpInsSplitFile(handle_.get(), "KSK@x", dir_.path().c_str()));
  const std::string log = out.text();
  EXPECT_NE(std::string::npos, log.find("mwpInsSplitFile: cannot stat '" +
                                        dir_.file("missing") + "'"));
  EXPECT_NE(std::string::npos, log.find("is not a regular file"));
}

// A node that holds every put until the test releases it (oldest first),
// then answers Success with a key of its own. Records the first data byte of
// each chunk put (metadata-only puts, the manifests, as 'M').
class GatedNode {
 public:
  GatedNode() = default;
  // Opens the gate so that puts still being held can be answered before the members go away.
  ~GatedNode() { open(); }
  GatedNode(const GatedNode&) = delete;
  GatedNode& operator=(const GatedNode&) = delete;

  int port() const { return peer_.port(); }
  void release_one() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++released_;
    }
    changed_.notify_all();
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Counts puts that have ever arrived, including those already answered, and returns false if n
  // are not reached within 10 seconds.
  bool wait_for_arrivals(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return arrivals_.size() >= n; });
  }
  std::string arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  int most_held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_held_;
  }

 private:
  // Runs once for each connection. The arrival index is the put's ticket, and a put may go once
  // released_ exceeds it: the first release_one makes released_ 1, which frees ticket 0 while
  // ticket 1 waits on. A connection that closes before its header is complete takes no ticket.
  void serve(int fd) {
    const murk_test::ReceivedPut put = murk_test::recv_client_put(fd);
    if (!put.header_ended) return;
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t ticket = arrivals_.size();
    arrivals_.push_back(
        put.has_metadata || put.payload.empty() ? 'M' : put.payload[0]);
    most_held_ = std::max(most_held_, ++held_);
    changed_.notify_all();
    // The limit keeps a put from hanging forever if a test returns early with the gate shut; the
    // put is then answered with Success all the same.
    changed_.wait_for(lock, 20s, [&] { return open_ || released_ > ticket; });
    --held_;
    // The reply is sent without the lock, so a slow send does not hold up other puts or the test's
    // own queries.
    lock.unlock();
    murk_test::send_all(fd, "Success\nURI=CHK@gated" + std::to_string(ticket) +
                                "\nEndMessage\n");
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::string arrivals_;
  size_t released_ = 0;
  bool open_ = false;
  int held_ = 0;
  int most_held_ = 0;
  // Declared last, so it is built after the state its callback uses and destroyed before it.
  murk_test::ScriptedPeer peer_{[this](int fd, int) { serve(fd); }};
};

// Runs mwpInsSplitFile on a thread of its own.
class Insertion {
 public:
  Insertion(const char* uri, std::string path)
      : uri_(uri), path_(std::move(path)) {
    handle_ = mwpCreateHandle();
    // Started in the constructor body, when all members exist. The thread uses the object's own
    // copies of the URI and path, which stay valid for as long as it runs.
    thread_ = std::thread([this] {
      result_.store(mwpInsSplitFile(handle_.get(), uri_.c_str(), path_.c_str()));
    });
  }
  // Joins before the handle is released, because the thread is still using the handle until
  // mwpInsSplitFile returns.
  ~Insertion() {
    if (thread_.joinable()) thread_.join();
    handle_.reset();
  }
  // Waits for the insertion to end. Call it at most once: a second join on the same thread throws.
  int result() {
    thread_.join();
    return result_.load();
  }
  SplitJobState job_state() const { return handle_->lib->splitJob.state.load(); }
  int progress() const { return mwpSplitProgress(handle_.get()); }

 private:
  const std::string uri_;
  const std::string path_;
  MwpHandle handle_;
  // -2 is neither of the results the tests expect, 0 and -1, so a value that was never stored
  // shows up.
  std::atomic<int> result_{-2};
  std::thread thread_;
};

bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(SplitInsert, ThreadLimitHoldsAndOlderJobsLaunchFirst) {
  // Set before the manager started; refused now.
  CapturedStdout out;
  EXPECT_EQ(0, mwpSetSplitThreads(16));
  EXPECT_NE(
      std::string::npos,
      out.text().find("mwpSetSplitThreads: cannot call this after calling "
                      "mwpStartup()\n"));

  GatedNode node;
  point_library_at(node.port());
  mwpSetSplitChunkSize(100);
  // 600 bytes make six chunks, two more than the limit. Waiting for four arrivals fills all the
  // threads before the second job exists, which settles which job is older.
  Insertion first("KSK@first", write_input("a.bin", std::string(600, 'A')));
  ASSERT_TRUE(node.wait_for_arrivals(test_thread_limit));
  Insertion second("KSK@second", write_input("b.bin", std::string(600, 'B')));
  // The second job must be in the manager's hands before anything is released; otherwise it would
  // not be competing for the places that come free.
  ASSERT_TRUE(
      eventually([&] { return second.job_state() == SplitJobState::inserting; }));
  EXPECT_EQ("AAAA", node.arrivals());

  // Each finished chunk makes room for exactly one more: the older job's
  // last two, then the younger job's first.
  for (size_t seen = test_thread_limit; seen < test_thread_limit + 3u; ++seen) {
    // Frees tickets 0, 1 and 2 in turn, all of them A chunks. Waiting for one arrival after each
    // release makes the order exact: arrivals 5 and 6 are A, and 7 is B.
    node.release_one();
    ASSERT_TRUE(node.wait_for_arrivals(seen + 1));
  }
  EXPECT_EQ("AAAAAAB", node.arrivals());

  node.open();
  EXPECT_EQ(0, first.result());
  EXPECT_EQ(0, second.result());
  std::string arrivals = node.arrivals();
  std::sort(arrivals.begin(), arrivals.end());
  // Six chunks from each file and two manifests. They are sorted because the order after the gate
  // opens is not fixed.
  EXPECT_EQ("AAAAAABBBBBBMM", arrivals);
  // Equality shows both that the limit was reached and that the two jobs together, manifests
  // included, never exceeded it.
  EXPECT_EQ(test_thread_limit, node.most_held());
}

TEST_F(SplitInsert, ProgressCountsTheChunksTheNodeHolds) {
  GatedNode node;
  point_library_at(node.port());
  mwpSetSplitChunkSize(100);
  // Three chunks fit under the thread limit, so all of them arrive without a release.
  Insertion insertion("KSK@progress", write_input("p.bin", std::string(300, 'P')));
  ASSERT_TRUE(node.wait_for_arrivals(3));
  EXPECT_EQ(0, insertion.progress());  // sent is not yet held
  node.release_one();
  EXPECT_TRUE(eventually([&] { return insertion.progress() == 1; }));
  node.open();
  EXPECT_EQ(0, insertion.result());
  // The manifest is a fourth put but does not count as progress.
  EXPECT_EQ(3, insertion.progress());
}

TEST_F(SplitInsert, FileThatShrinksUnderTheManagerFailsTheJob) {
  GatedNode node;
  point_library_at(node.port());
  mwpSetSplitChunkSize(100);
  const std::string path = write_input("shrinking.bin", std::string(1000, 'S'));
  Insertion insertion("KSK@shrinking", path);
  ASSERT_TRUE(node.wait_for_arrivals(test_thread_limit));
  // The chunks not yet read now lie past the end of the file.
  ASSERT_EQ(0, truncate(path.c_str(), 450));
  // Capture begins before the gate opens, since the short read happens only when a finished chunk
  // makes room for chunk 4. That chunk covers bytes 400 to 499, of which 50 remain after the cut.
  CapturedStdout out;
  node.open();
  EXPECT_EQ(-1, insertion.result());
  EXPECT_NE(std::string::npos,
            out.text().find("splitmgr: short read of chunk 4"));
  // Chunks here begin with 'S', so an 'M' would mean a manifest was sent for a file that could not
  // be read in full.
  EXPECT_EQ(std::string::npos, node.arrivals().find('M'));
}

}  // namespace
}  // namespace mwp
