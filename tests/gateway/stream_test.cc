// Large keys streamed to the browser from a node on loopback, whose DataChunks
// are smaller or larger than the pieces the reader thread passes on: the
// bytes as the node sent them, and a browser that stops reading or a node
// that stops sending ends the stream.
#include "gateway/stream.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "nodelib/mwp.h"
#include "tests/gateway/fake_node.h"
#include "tests/support/capture.h"

namespace {

using namespace std::chrono_literals;
using gateway_test::FakeNode;

constexpr char head[] = "HTTP/1.0 200 OK\nConnection: close\n\n";

std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

// A node whose replies come in DataChunks of chunk_bytes, which the library
// is started against.
std::unique_ptr<FakeNode> node_of_chunks(size_t chunk_bytes) {
  FakeNode::Options options;
  options.chunk_bytes = chunk_bytes;
  auto node = std::make_unique<FakeNode>(options);
  // Started again, the library says its insertion manager runs already.
  const murk_test::CapturedStdout quiet;
  EXPECT_EQ(0, mwp::mwpStartup("127.0.0.1", node->port(), -1, 0, 0));
  return node;
}

// Opens key and streams it to the browser end `socket`; the data bytes sent.
int64_t stream_to(int socket, const char* key) {
  const mwp::MwpHandle handle = mwp::mwpCreateHandle();
  handle->watchSocket = socket;
  handle->watchEvents = POLLRDHUP;
  if (mwp::mwpOpenKey(handle.get(), key, mwp::mwpModeRead) != 0) return -1;
  const int64_t sent = stream_key(handle.get(), socket, head);
  mwp::mwpCloseKey(handle.get());
  return sent;
}

TEST(StreamKey, EveryChunkSizeGivesTheSameBytes) {
  const std::string data = pattern(3 * 1024 * 1024 + 12345);
  const std::string metadata = "Version\nRevision=1\nEndPart\nDocument\nInfo.Format=text/plain\nEnd\n";
  // Chunks that end inside a piece, at a piece's end, and that span pieces.
  for (const size_t chunk_bytes : {1000u, 65536u, 1500000u}) {
    for (const bool with_metadata : {false, true}) {
      SCOPED_TRACE(chunk_bytes);
      SCOPED_TRACE(with_metadata ? "metadata" : "no metadata");
      const auto node = node_of_chunks(chunk_bytes);
      node->put("KSK@large", with_metadata ? metadata : "", data);
      int64_t sent = 0;
      const std::string answer =
          gateway_test::answer_of([&](int fd) { return sent = stream_to(fd, "KSK@large"), 0; });
      EXPECT_EQ(static_cast<int64_t>(data.size()), sent);
      EXPECT_EQ(std::string(head).size() + data.size(), answer.size());
      EXPECT_TRUE(head + data == answer) << "the body differs";
    }
  }
}

TEST(StreamKey, ANodeThatStopsEndsTheStreamWithWhatCame) {
  const auto node = node_of_chunks(65536);
  FakeNode::Key key;
  key.data = pattern(4 * 1024 * 1024);
  key.cut = true;  // half the bytes, then a close
  node->set("KSK@cut", key);
  int64_t sent = 0;
  const std::string answer =
      gateway_test::answer_of([&](int fd) { return sent = stream_to(fd, "KSK@cut"), 0; });
  EXPECT_EQ(static_cast<int64_t>(key.data.size() / 2), sent);
  EXPECT_TRUE(head + key.data.substr(0, key.data.size() / 2) == answer);
}

TEST(StreamKey, ABrowserThatStopsReadingEndsTheStreamAtTheSendBound) {
  const auto node = node_of_chunks(65536);
  node->put("KSK@long", "", pattern(32 * 1024 * 1024));
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  // A browser that takes nothing fails a send after this long.
  const timeval bound{0, 200000};
  ASSERT_EQ(0, setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound));
  auto streaming = std::async(std::launch::async, [&] { return stream_to(pair[0], "KSK@long"); });
  const bool ended = streaming.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the gateway kept streaming to a browser that took nothing";
  if (!ended) shutdown(pair[0], SHUT_RDWR);
  // What the socket pair's buffers took, at most.
  EXPECT_LT(streaming.get(), 32 * 1024 * 1024);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
