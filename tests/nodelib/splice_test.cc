// Key data spliced into a pipe against node bytes fed over a loopback TCP
// connection in pieces: the bytes that reach the pipe are those mwpReadKey
// copies, whatever the framing and however a DataChunk lies; a failed splice
// leaves the stream to reads; the node deadlines and the watch still end a
// wait.
#include "nodelib/splice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "nodelib/internal.h"
#include "nodelib/retrieval.h"
#include "tests/support/capture.h"
#include "tests/support/net.h"

namespace mwp {
namespace {

using namespace std::chrono_literals;

std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

std::string chunk(const std::string& payload) {
  char head[64];
  std::snprintf(head, sizeof head, "DataChunk\nLength=%zx\nData\n", payload.size());
  return head + payload;
}

std::string data_found(size_t data, size_t metadata = 0) {
  char reply[96];
  std::snprintf(reply, sizeof reply, "DataFound\nDataLength=%zx\nMetadataLength=%zx\nEndMessage\n",
                data + metadata, metadata);
  return reply;
}

// A handle whose node connection is a loopback TCP connection; the test
// plays the node on the other end, each piece sent once the library has
// taken every byte of the one before.
class SpliceWire : public ::testing::Test {
 protected:
  void SetUp() override {
    const int listener = murk_test::listen_on("127.0.0.1", 0, 1);
    ASSERT_GE(listener, 0);
    const int library_end = murk_test::connect_tcp(murk_test::port_of(listener));
    node_ = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(library_end, 0);
    ASSERT_GE(node_, 0);
    handle_ = mwpCreateHandle();
    handle_->lib->socket.reset(library_end);
  }
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
    handle_->lib->socket.reset();
    if (node_ >= 0) close(node_);
    node_ = -1;
  }

  void feed(std::vector<std::string> pieces, bool close_after = true) {
    writer_ = std::thread([this, pieces = std::move(pieces), close_after] {
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) wait_until_taken();
        if (!murk_test::send_all(node_, pieces[i])) return;
      }
      if (close_after) shutdown(node_, SHUT_WR);
    });
  }
  void wait_until_taken() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int unread = 1;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ioctl(handle_->lib->socket.get(), FIONREAD, &unread) != 0 || unread == 0) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Reads the DataFound and the metadata as an open does, leaving the handle
  // on the key's data.
  void open_data() {
    ASSERT_EQ(mwpReplyDataFound, _mwpRecvResponse(handle_.get()));
    std::string metadata(static_cast<size_t>(handle_->lib->metadataLength), '\0');
    ASSERT_EQ(handle_->lib->metadataLength,
              _mwpReadRaw(handle_.get(), metadata.data(), handle_->lib->metadataLength));
    handle_->openMode = mwpModeRead;
  }

  // All the data, through a small pipe that does not block (so a full pipe
  // shows too), emptied after every call.
  std::string splice_all() {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK) != 0) return "<no pipe>";
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    std::string out;
    std::string piece(1 << 20, '\0');
    for (;;) {
      const int moved = mwpSpliceKey(handle_.get(), ends[1], 1 << 20);
      if (moved == mwpSpliceUnusable || moved == 0) break;
      for (;;) {
        const ssize_t n = read(ends[0], piece.data(), piece.size());
        if (n <= 0) break;
        out.append(piece.data(), static_cast<size_t>(n));
      }
    }
    close(ends[0]);
    close(ends[1]);
    return out;
  }
  std::string read_all() {
    std::string out;
    std::string piece(1 << 16, '\0');
    for (int n; (n = mwpReadKey(handle_.get(), piece.data(), 1 << 16)) > 0;) {
      out.append(piece.data(), static_cast<size_t>(n));
    }
    return out;
  }

  MwpHandle handle_;
  int node_ = -1;
  std::thread writer_;
};

struct Framing {
  const char* name;
  std::vector<std::string> pieces;
  std::string data;  // what reaches the reader
};

std::vector<Framing> framings() {
  const std::string big = pattern(300000);
  const std::string other = pattern(70001).substr(1);
  return {
      {"chunks larger than the read-ahead, with an empty one between",
       {data_found(big.size() + other.size()), chunk(big), chunk("") + chunk(other)},
       big + other},
      {"heads and payloads cut anywhere",
       {data_found(big.size()), chunk(big).substr(0, 10), chunk(big).substr(10, 70000),
        chunk(big).substr(70010)},
       big},
      {"metadata and data share the first chunk",
       {data_found(big.size() - 5, 5), chunk(big)}, big.substr(5)},
      {"a chunk longer than the rest of the key: the rest of it and what follows stay unread",
       {data_found(1000), chunk(big) + chunk("next chunk")}, big.substr(0, 1000)},
      {"a Length that promises more than comes before the close",
       {data_found(big.size()), chunk(big).substr(0, chunk(big).size() - 200000)},
       big.substr(0, 100000)},
      {"a Length that promises less: the payload that follows is no head",
       {data_found(big.size()), chunk(big.substr(0, 80000)) + big.substr(80000)},
       big.substr(0, 80000)},
      {"another reply in the data", {data_found(big.size()), chunk(other) + "Failed\nEndMessage\n"},
       other},
  };
}

TEST_F(SpliceWire, SplicedBytesAreTheBytesAReadGives) {
  // Payload read as a head is logged as an illegal one.
  const murk_test::CapturedStdout quiet;
  for (const Framing& framing : framings()) {
    SCOPED_TRACE(framing.name);
    for (const bool spliced : {true, false}) {
      SCOPED_TRACE(spliced ? "spliced" : "read");
      TearDown();
      SetUp();
      feed(framing.pieces);
      open_data();
      const std::string got = spliced ? splice_all() : read_all();
      EXPECT_EQ(framing.data.size(), got.size());
      EXPECT_TRUE(framing.data == got);
      EXPECT_EQ(static_cast<int>(got.size()), handle_->dataDelivered);
    }
  }
}

TEST_F(SpliceWire, AFailedSpliceLeavesTheStreamToReads) {
  const std::string big = pattern(200000);
  feed({data_found(big.size()), chunk(big)});
  open_data();
  int ends[2];
  ASSERT_EQ(0, pipe2(ends, 0));
  // First some bytes through a pipe, then a failure, then reads from there.
  std::string got;
  std::string piece(5000, '\0');
  while (got.size() < 5000) {
    const int moved = mwpSpliceKey(handle_.get(), ends[1], 5000 - static_cast<int>(got.size()));
    ASSERT_GT(moved, 0);
    ASSERT_EQ(moved, read(ends[0], piece.data(), static_cast<size_t>(moved)));
    got.append(piece.data(), static_cast<size_t>(moved));
  }
  // A descriptor that takes neither splices nor writes: nothing moves.
  const int not_a_pipe = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(not_a_pipe, 0);
  EXPECT_EQ(mwpSpliceUnusable, mwpSpliceKey(handle_.get(), not_a_pipe, 1 << 20));
  EXPECT_EQ(5000, handle_->dataDelivered);
  got += read_all();
  EXPECT_TRUE(big == got);
  close(not_a_pipe);
  close(ends[0]);
  close(ends[1]);
}

TEST_F(SpliceWire, ADataChunkLengthIsKnownOnceItsHeadIsRead) {
  feed({data_found(9000), chunk(pattern(8000)) + chunk(pattern(1000))});
  open_data();
  EXPECT_EQ(0, mwpDataChunkLength(handle_.get()));
  char byte;
  ASSERT_EQ(1, mwpReadKey(handle_.get(), &byte, 1));
  EXPECT_EQ(8000, mwpDataChunkLength(handle_.get()));
  EXPECT_EQ(8999u, read_all().size());
  EXPECT_EQ(1000, mwpDataChunkLength(handle_.get()));
}

TEST_F(SpliceWire, AStalledNodeOrTheWatchEndsTheWait) {
  const std::string payload = pattern(100000);
  const std::string stalled = chunk(payload).substr(0, chunk(payload).size() - 80000);
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watch" : "idle deadline");
    TearDown();
    SetUp();
    int watch[2] = {-1, -1};
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, watch));
    MwpDeadlines deadlines;
    deadlines.idleMs = watched ? 60000 : 200;
    handle_->deadlines = deadlines;
    handle_->watchSocket = watch[0];
    handle_->watchEvents = POLLRDHUP;
    // The node stops inside the payload and keeps the connection open.
    feed({data_found(payload.size()), stalled}, false);
    open_data();
    auto rest = std::async(std::launch::async, [&] { return splice_all(); });
    if (watched) {
      // Once the node's bytes are all taken, the browser leaves.
      writer_.join();
      wait_until_taken();
      close(watch[1]);
      watch[1] = -1;
    }
    const bool ended = rest.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the splice waited past the deadline";
    if (!ended) shutdown(node_, SHUT_WR);  // lets the call end
    EXPECT_EQ(20000u, rest.get().size());
    EXPECT_EQ(watched ? mwpFailWatched : mwpFailIdleTimeout, handle_->failure);
    close(watch[0]);
    if (watch[1] >= 0) close(watch[1]);
  }
}

}  // namespace
}  // namespace mwp
