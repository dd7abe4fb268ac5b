// Split-file retrieval against an in-process node serving block keys with
// chosen delays and faults, and a socket pair as the browser: the bytes of
// whole files and ranges, the limits, failed blocks, a browser that goes
// away, and the block threads all ending afterwards.
#include "gateway/splitfile.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/fake_node.h"
#include "tests/support/net.h"
#include "tests/support/test_data.h"

namespace {

using namespace std::chrono_literals;

using gateway_test::FakeNode;
using murk_test::file_bytes;
using murk_test::hex;
using Block = FakeNode::Key;

// A split file: its manifest parsed into a document on a handle.
struct SplitFile {
  SplitFile(const std::string& fields) {
    text = "Version\nRevision=1\nEndPart\nDocument\n" + fields + "End\n";
    doc = mwp::mwpParseMetadata(text.data());
    if (doc->documentCount > 0) handle.document = doc->documents[0].get();
  }
  std::string text;
  std::unique_ptr<mwp::MetadataDoc> doc;
  const mwp::MwpHandle owner = mwp::mwpCreateHandle();
  mwp::NodeHandle& handle = *owner;
};

// The browser: reads one end of a socket pair until it closes, or until it
// has close_after bytes and then closes its end as a browser that goes away.
// With pause_after, it stops reading at that many bytes until resume().
class Browser {
 public:
  explicit Browser(size_t close_after = SIZE_MAX, size_t pause_after = SIZE_MAX) {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    // A small buffer, so that writes block soon after the browser stops reading.
    const int small = 16384;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    reader_ = std::thread([this, close_after, pause_after] {
      std::vector<char> buffer(8192);
      while (received_.size() < close_after) {
        if (received_.size() >= pause_after) {
          std::unique_lock<std::mutex> hold(pause_mutex_);
          resumed_.wait(hold, [this] { return resume_; });
        }
        size_t room = std::min(buffer.size(), close_after - received_.size());
        if (received_.size() < pause_after) room = std::min(room, pause_after - received_.size());
        const ssize_t n = read(fds_[1], buffer.data(), room);
        if (n <= 0) break;
        received_.append(buffer.data(), static_cast<size_t>(n));
        received_count_ = received_.size();
      }
      close(fds_[1]);
    });
  }
  ~Browser() {
    resume();
    finish();
  }
  int socket() const { return fds_[0]; }
  void resume() {
    std::lock_guard<std::mutex> hold(pause_mutex_);
    resume_ = true;
    resumed_.notify_all();
  }
  const std::atomic<size_t>& received_count() const { return received_count_; }
  // Ends the response and returns what the browser received.
  const std::string& finish() {
    if (fds_[0] >= 0) {
      close(fds_[0]);
      fds_[0] = -1;
      reader_.join();
    }
    return received_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string received_;
  std::atomic<size_t> received_count_{0};
  std::mutex pause_mutex_;
  std::condition_variable resumed_;
  bool resume_ = false;  // guarded by pause_mutex_
  std::thread reader_;
};

bool threads_ended(std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (split_working_now() != 0 || split_waiting_now() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class SplitFetchTest : public testing::Test {
 protected:
  // Blocks in DataChunks of 4000 bytes, with no MetadataLength line, as
  // murknode sends keys without metadata; each get notes the block threads
  // waiting at that moment.
  static FakeNode::Options block_framing(std::atomic<int>* most_threads) {
    FakeNode::Options options;
    options.chunk_bytes = 4000;
    options.zero_metadata_length = false;
    options.on_get = [most_threads] { gateway_test::raise_to(*most_threads, split_waiting_now()); };
    return options;
  }

  void SetUp() override {
    mwp::mwpSetVerbosity(0);
    ASSERT_EQ(0, mwp::mwpStartup("127.0.0.1", node.port(), 100, 0, 0));
  }
  void TearDown() override { EXPECT_TRUE(threads_ended()) << "block threads still alive"; }

  // Stores blocks of block_size bytes of a file of size bytes under prefix;
  // the last block is padded to the full size when pad is set. Returns the
  // manifest fields.
  std::string store(const std::string& prefix, const std::string& bytes, size_t block_size,
                    bool pad = false, int delay_ms = 0) {
    const size_t count = (bytes.size() + block_size - 1) / block_size;
    std::string fields = "SplitFile.Size=" + hex(bytes.size()) +
                         "\nSplitFile.BlockCount=" + hex(count) + "\n";
    for (size_t b = 1; b <= count; ++b) {
      Block block;
      block.data = bytes.substr((b - 1) * block_size, block_size);
      if (pad) block.data.resize(block_size, '#');
      block.delay_ms = delay_ms;
      const std::string key = "CHK@" + prefix + std::to_string(b);
      node.set(key, block);
      fields += "SplitFile.Block." + hex(b) + "=" + key + "\n";
    }
    return fields;
  }

  std::atomic<int> max_threads{0};  // the most block threads waiting at a get
  FakeNode node{block_framing(&max_threads)};
};

TEST_F(SplitFetchTest, SendsTheBytesOfEachRange) {
  const std::string bytes = file_bytes(4500);
  SplitFile file(store("r", bytes, 1000, /*pad=*/true));
  struct Case {
    int64_t start, end;
    int64_t expect_end;  // the last byte sent
    int64_t total;       // full lengths of the blocks sent
  };
  const Case cases[] = {
      {0, -1, 4499, 5000},       {0, 4499, 4499, 5000},   {1500, 1700, 1700, 1000},
      {900, 2100, 2100, 3000},   {2500, -1, 4499, 3000},  {3000, -1, 4499, 2000},
      {4000, 99999, 4499, 1000}, {4499, 4499, 4499, 1000}, {0, 0, 0, 1000},
      {999, 1000, 1000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    Browser browser;
    const int64_t total = splitfile_fetch(&file.handle, {8, 32}, browser.socket(), c.start, c.end);
    EXPECT_EQ(bytes.substr(c.start, c.expect_end - c.start + 1), browser.finish());
    EXPECT_EQ(c.total, total);
  }
}

TEST_F(SplitFetchTest, ServesTheWorkedExampleOfARangeInTwoBlocks) {
  const std::string bytes = file_bytes(2500);
  SplitFile file(store("w", bytes, 1000));
  Browser browser;
  EXPECT_EQ(1500, splitfile_fetch(&file.handle, {8, 32}, browser.socket(), 1500, 2200));
  EXPECT_EQ(bytes.substr(1500, 701), browser.finish());
}

TEST_F(SplitFetchTest, NeverLaunchesBlocksBeforeTheRangeOnceTheSizeIsKnown) {
  const std::string bytes = file_bytes(5000);
  SplitFile file(store("p", bytes, 1000));
  Browser browser;
  // One fetch at a time: block 1 gives the block size, then the range starts in block 4.
  splitfile_fetch(&file.handle, {1, 32}, browser.socket(), 3100, -1);
  EXPECT_EQ(bytes.substr(3100), browser.finish());
  EXPECT_EQ((std::vector<std::string>{"CHK@p1", "CHK@p4", "CHK@p5"}), node.asked());
}

TEST_F(SplitFetchTest, ServesOneBlockAndEmptyFiles) {
  const std::string bytes = file_bytes(700);
  SplitFile one(store("one", bytes, 700));
  {
    Browser browser;
    EXPECT_EQ(700, splitfile_fetch(&one.handle, {8, 32}, browser.socket(), 0, -1));
    EXPECT_EQ(bytes, browser.finish());
  }
  {
    Browser browser;
    splitfile_fetch(&one.handle, {8, 32}, browser.socket(), 100, 199);
    EXPECT_EQ(bytes.substr(100, 100), browser.finish());
  }
  node.clear_asked();
  SplitFile empty("SplitFile.Size=0\nSplitFile.BlockCount=0\n");
  Browser browser;
  EXPECT_EQ(0, splitfile_fetch(&empty.handle, {8, 32}, browser.socket(), 0, -1));
  EXPECT_EQ("", browser.finish());
  EXPECT_TRUE(node.asked().empty());
}

TEST_F(SplitFetchTest, StripsTheSchemeFromBlockKeys) {
  const std::string bytes = file_bytes(300);
  node.set("CHK@s1", Block{.data = bytes.substr(0, 200)});
  node.set("CHK@s2", Block{.data = bytes.substr(200)});
  SplitFile file(
      "SplitFile.Size=12c\nSplitFile.BlockCount=2\nSplitFile.Block.1=murkway:CHK@s1\n"
      "SplitFile.Block.2=CHK@s2\n");
  Browser browser;
  splitfile_fetch(&file.handle, {8, 32}, browser.socket(), 0, -1);
  EXPECT_EQ(bytes, browser.finish());
}

TEST_F(SplitFetchTest, LaunchesUpToTheLimitsAtOnce) {
  const std::string bytes = file_bytes(12 * 1000);
  SplitFile file(store("c", bytes, 1000, false, /*delay_ms=*/100));
  Browser browser;
  splitfile_fetch(&file.handle, {3, 5}, browser.socket(), 0, -1);
  EXPECT_EQ(bytes, browser.finish());
  EXPECT_EQ(3, node.max_in_flight.load());
  EXPECT_LE(max_threads.load(), 5);
}

TEST_F(SplitFetchTest, TwoFetchesShareTheProcessLimits) {
  const std::string first = file_bytes(10 * 1000);
  const std::string second = file_bytes(10 * 1000 + 17);
  SplitFile a(store("a", first, 1000, false, 60));
  SplitFile b(store("b", second, 1000, false, 60));
  std::string got_a, got_b;
  std::thread other([&] {
    Browser browser;
    splitfile_fetch(&b.handle, {3, 5}, browser.socket(), 0, -1);
    got_b = browser.finish();
  });
  {
    Browser browser;
    splitfile_fetch(&a.handle, {3, 5}, browser.socket(), 0, -1);
    got_a = browser.finish();
  }
  other.join();
  EXPECT_EQ(first, got_a);
  EXPECT_EQ(second, got_b);
  // Launches at the same moment may pass a limit by one block each.
  EXPECT_LE(node.max_in_flight.load(), 4);
  EXPECT_LE(max_threads.load(), 6);
}

TEST_F(SplitFetchTest, ALongDownloadLeavesPlacesForOneThatStartsLater) {
  const std::string long_bytes = file_bytes(400 * 1000);
  const std::string short_bytes = file_bytes(3 * 1000 + 5);
  SplitFile long_file(store("long", long_bytes, 1000, false, /*delay_ms=*/5));
  SplitFile short_file(store("short", short_bytes, 1000, false, 5));
  std::atomic<bool> long_done{false};
  std::string got_long;
  std::thread long_fetch([&] {
    Browser browser;
    splitfile_fetch(&long_file.handle, {2, 4}, browser.socket(), 0, -1);
    got_long = browser.finish();
    long_done = true;
  });
  // The short download starts while the long one holds every place; its
  // block threads give places up rather than go on with the long one.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (node.asked().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  Browser browser;
  splitfile_fetch(&short_file.handle, {2, 4}, browser.socket(), 0, -1);
  EXPECT_FALSE(long_done.load()) << "the short download waited for the long one";
  EXPECT_EQ(short_bytes, browser.finish());
  long_fetch.join();
  EXPECT_EQ(long_bytes, got_long);
}

TEST_F(SplitFetchTest, StopsAtTheFirstFailedBlock) {
  struct Case {
    const char* prefix;
    bool missing;
    bool cut;
  };
  const Case cases[] = {{"missing", true, false}, {"cut", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string bytes = file_bytes(6000);
    SplitFile file(store(c.prefix, bytes, 1000));
    Browser browser;
    // Only once the blocks before it have gone out.
    const Block bad{.data = bytes.substr(3000, 1000),
                    .missing = c.missing,
                    .cut = c.cut,
                    .wait_for = &browser.received_count(),
                    .wait_count = 3000};
    node.set(std::string("CHK@") + c.prefix + "4", bad);
    const int64_t total = splitfile_fetch(&file.handle, {8, 32}, browser.socket(), 0, -1);
    EXPECT_EQ(bytes.substr(0, 3000), browser.finish());
    EXPECT_EQ(3000, total);
    EXPECT_TRUE(threads_ended());
  }
}

TEST_F(SplitFetchTest, StopsOnManifestsThatDisagreeWithTheirBlocks) {
  const std::string bytes = file_bytes(3000);
  store("m", bytes, 1000);
  struct Case {
    const char* fields;
    size_t sent;
  };
  // Block 2 has no key; blocks of 1000 bytes cannot make 5000 bytes in 3
  // blocks, nor 1500; a short middle block would shift the rest.
  const Case cases[] = {
      {"SplitFile.Size=bb8\nSplitFile.BlockCount=3\nSplitFile.Block.1=CHK@m1\n"
       "SplitFile.Block.3=CHK@m3\n",
       0},
      {"SplitFile.Size=1388\nSplitFile.BlockCount=3\nSplitFile.Block.1=CHK@m1\n"
       "SplitFile.Block.2=CHK@m2\nSplitFile.Block.3=CHK@m3\n",
       0},
      {"SplitFile.Size=5dc\nSplitFile.BlockCount=3\nSplitFile.Block.1=CHK@m1\n"
       "SplitFile.Block.2=CHK@m2\nSplitFile.Block.3=CHK@m3\n",
       0},
      {"SplitFile.Size=bb8\nSplitFile.BlockCount=3\nSplitFile.Block.1=CHK@m1\n"
       "SplitFile.Block.2=CHK@short\nSplitFile.Block.3=CHK@m3\n",
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    SplitFile file(c.fields);
    Browser browser;
    // The short block comes once block 1 has given the block size and gone out.
    node.set("CHK@short", Block{.data = bytes.substr(1000, 600),
                                .wait_for = &browser.received_count(),
                                .wait_count = 1000});
    splitfile_fetch(&file.handle, {8, 32}, browser.socket(), 0, -1);
    EXPECT_EQ(bytes.substr(0, c.sent), browser.finish());
    EXPECT_TRUE(threads_ended());
  }
}

TEST_F(SplitFetchTest, ABrowserThatStopsReadingHoldsNoMoreBlocksThanTheLimit) {
  const std::string bytes = file_bytes(40 * 65536);
  SplitFile file(store("slow", bytes, 65536));
  // The browser takes one block and then nothing until resumed.
  Browser browser(SIZE_MAX, 65536);
  std::thread fetch([&] { splitfile_fetch(&file.handle, {2, 6}, browser.socket(), 0, -1); });
  // Once no fetch runs and the held blocks fill the limit, nothing more is
  // asked of the node until the browser reads again. The limit may rest one
  // short: a send that ended freed a place after the last block thread had
  // found none, and the loop, blocked in the next block's send, launches no
  // other.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((split_waiting_now() < 5 || split_working_now() != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(0, split_working_now());
  EXPECT_GE(split_waiting_now(), 5);
  EXPECT_LE(split_waiting_now(), 6);
  // One block taken, at most two more in the socket's buffers or being
  // written, and the six held.
  EXPECT_LE(node.asked().size(), 9u);
  EXPECT_LE(max_threads.load(), 6);
  browser.resume();
  fetch.join();
  EXPECT_EQ(bytes, browser.finish());
}

TEST_F(SplitFetchTest, EndsEveryThreadWhenTheBrowserGoesAway) {
  const std::string bytes = file_bytes(40 * 65536);
  SplitFile file(store("gone", bytes, 65536, false, 10));
  {
    Browser browser(100000);
    splitfile_fetch(&file.handle, {8, 32}, browser.socket(), 0, -1);
    EXPECT_EQ(bytes.substr(0, 100000), browser.finish());
  }
  EXPECT_TRUE(threads_ended());
  EXPECT_LT(node.asked().size(), 40u);
  // The next request is served whole.
  Browser browser;
  splitfile_fetch(&file.handle, {8, 32}, browser.socket(), 0, -1);
  EXPECT_EQ(bytes, browser.finish());
}

TEST(ReadSplitLayout, RefusesAbsurdManifests) {
  struct Case {
    const char* fields;
    bool served;
    int64_t size;
    int blocks;
  };
  const Case cases[] = {
      {"SplitFile.Size=927c0\nSplitFile.BlockCount=3\n", true, 600000, 3},
      {"SplitFile.Size=0\nSplitFile.BlockCount=0\n", true, 0, 0},
      {"SplitFile.Size=1\nSplitFile.BlockCount=1\n", true, 1, 1},
      {"SplitFile.Size=0\n", true, 0, 0},
      {"SplitFile.Size=10zz\nSplitFile.BlockCount=1\n", true, 16, 1},
      {"SplitFile.Size=100000000\nSplitFile.BlockCount=3\n", true, 1LL << 32, 3},
      {"SplitFile.BlockCount=3\n", false, 0, 0},
      {"SplitFile.Size\nSplitFile.BlockCount=3\n", false, 0, 0},
      {"SplitFile.Size=10\n", false, 0, 0},
      {"SplitFile.Size=10\nSplitFile.BlockCount=0\n", false, 0, 0},
      {"SplitFile.Size=2\nSplitFile.BlockCount=3\n", false, 0, 0},
      {"SplitFile.Size=ffffffffffffffffffff\nSplitFile.BlockCount=3\n", false, 0, 0},
      {"SplitFile.Size=ffffffffffff\nSplitFile.BlockCount=100001\n", false, 0, 0},
      {"SplitFile.Size=100000000\nSplitFile.BlockCount=1\n", false, 0, 0},
      {"SplitFile.Size=ffffffffff\nSplitFile.BlockCount=ffffffffff\n", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    SplitFile file(c.fields);
    const std::optional<split_layout> layout = read_split_layout(file.handle.document);
    ASSERT_EQ(c.served, layout.has_value());
    if (!layout) continue;
    EXPECT_EQ(c.size, layout->size);
    EXPECT_EQ(c.blocks, layout->block_count);
  }
  EXPECT_FALSE(read_split_layout(nullptr));
}

}  // namespace
