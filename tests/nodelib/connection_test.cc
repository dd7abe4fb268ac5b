// The node library's base against scripted nodes on loopback: the opening
// exchange of mwpStartup and its failures, handle defaults and release, and
// the open-connection count across threads.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/program_dir.h"
#include "nodelib/internal.h"
#include "tests/support/capture.h"
#include "tests/support/net.h"
#include "tests/support/process.h"

namespace mwp {
namespace {

using murk_test::CapturedStdout;
using murk_test::ScriptedPeer;
using namespace std::chrono_literals;

// Runs the library's opening exchange, handle, connection and log code, mostly against peers
// scripted on loopback that send fixed bytes. The peers' handlers run on their own threads, so
// what they note is shared through a mutex or an atomic and polled for after the library call
// returns. Settings, the open-connection count and the verbosity belong to the whole process:
// tests compare the count with a value read beforehand, and the verbosity goes back to 1 after a
// change. Log lines are checked by capturing stdout around the calls.
constexpr char node_hello[] =
    "NodeHello\nProtocol=1.47\nNode=Murkway,0.4,5\nEndMessage\n";
// The length 4 is spelled out because the id bytes begin with NULs, at which a plain C string
// would end. With the 23 characters of the message the opening is 27 bytes long.
const std::string opening =
    std::string("\x00\x00\x00\x02", 4) + "ClientHello\nEndMessage\n";

// Polls until pred holds or the deadline passes; the scripted node's handler
// runs on its own thread and may finish just after the library returned.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  // A steady clock, so a change of the system time can't shorten or stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // pred is tried before the deadline is looked at, so a condition that already holds succeeds
  // even with a zero timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A node that records what each connection sent before its answer.
struct RecordingNode {
  std::mutex mutex;
  std::vector<std::string> received;  // guarded by mutex

  // Called from the peer's handler while the test thread may be reading through taken().
  void record(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(std::move(bytes));
  }
  // Hands out a copy made under the lock, so the caller can index it while a handler is still
  // adding entries.
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
};

class MwpStartup : public ::testing::Test {
 protected:
  void TearDown() override {
    mwpSetVerbosity(1);
    mwpSetDeadlines(MwpDeadlines{});
  }
};

TEST_F(MwpStartup, SendsTheOpeningAndAcceptsNodeHello) {
  RecordingNode node;
  ScriptedPeer peer([&](int fd, int) {
    node.record(murk_test::recv_exactly(fd, opening.size()));
    murk_test::send_all(fd, node_hello);
    // The library closes its connection once it has the answer.
    node.record(murk_test::recv_until_close(fd, 5s));
  });
  const int before = _mwpOpenConnections.load();
  ASSERT_EQ(0, mwpStartup("127.0.0.1", peer.port(), 7, 1, 0));
  ASSERT_TRUE(eventually([&] { return node.taken().size() == 2; }));
  const std::vector<std::string> got = node.taken();
  EXPECT_EQ(opening, got[0]);
  EXPECT_EQ("", got[1]);
  EXPECT_EQ(before, _mwpOpenConnections.load());

  const LibrarySettings& settings = _mwpSettings();
  EXPECT_EQ("127.0.0.1", settings.nodeHost);
  EXPECT_EQ(peer.port(), settings.nodePort);
  EXPECT_EQ(AF_INET, settings.nodeAddress.sin_family);
  EXPECT_EQ(htons(static_cast<uint16_t>(peer.port())), settings.nodeAddress.sin_port);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), settings.nodeAddress.sin_addr.s_addr);
  EXPECT_EQ(base::program_dir(), settings.tempDir);
  EXPECT_EQ(0, _mwpTempFileCounter.load());

  const MwpHandle handle = mwpCreateHandle();
  EXPECT_EQ(7, handle->hopsToLive);
  EXPECT_EQ(1, handle->metadataFlag);
}

TEST_F(MwpStartup, OutOfRangeArgumentsTakeTheLibraryDefaults) {
  // Nothing listens for the defaults' connection to matter: only the
  // settings the call wrote are checked.
  CapturedStdout out;
  mwpStartup(nullptr, 0, -1, 0, 0);
  EXPECT_EQ("127.0.0.1", _mwpSettings().nodeHost);
  EXPECT_EQ(8082, _mwpSettings().nodePort);
  EXPECT_EQ(25, _mwpSettings().defaultHopsToLive);
  EXPECT_EQ(0, _mwpSettings().defaultMetadataFlag);

  mwpStartup("127.0.0.1", -3, 0, -1, 0);
  EXPECT_EQ(8082, _mwpSettings().nodePort);
  EXPECT_EQ(0, _mwpSettings().defaultHopsToLive);
  const MwpHandle handle_owner = mwpCreateHandle();
  NodeHandle& handle = *handle_owner;
  EXPECT_EQ(0, handle.hopsToLive);
}

TEST_F(MwpStartup, FailsOnAnythingButNodeHelloAndRecoversLater) {
  // connection 0: Failed; 1: closes right after the id bytes; 2: an unknown
  // reply; 3: NodeHello.
  std::atomic<int> closed_by_library{0};
  // index numbers the connections. The startups below run one after another and connect once each,
  // so each meets the answer planned for it.
  ScriptedPeer peer([&](int fd, int index) {
    if (index == 1) {
      murk_test::recv_exactly(fd, 4);
      return;
    }
    murk_test::recv_exactly(fd, opening.size());
    if (index == 0) murk_test::send_all(fd, "Failed\nReason=x\nEndMessage\n");
    if (index == 2) murk_test::send_all(fd, "Goodbye\nEndMessage\n");
    if (index >= 3) murk_test::send_all(fd, node_hello);
    // Empty means that the library sent nothing after its opening. Connection 1 returned earlier
    // and never gets here, so the count ends at 3, not 4.
    if (murk_test::recv_until_close(fd, 5s).empty()) ++closed_by_library;
  });
  const int before = _mwpOpenConnections.load();
  CapturedStdout out;
  EXPECT_EQ(-1, mwpStartup("127.0.0.1", peer.port(), 10, 0, 0));
  EXPECT_EQ(-1, mwpStartup("127.0.0.1", peer.port(), 10, 0, 0));
  EXPECT_EQ(-1, mwpStartup("127.0.0.1", peer.port(), 10, 0, 0));
  // The same arguments now succeed, so the three failures have left no state behind that blocks a
  // later startup.
  EXPECT_EQ(0, mwpStartup("127.0.0.1", peer.port(), 10, 0, 0));
  EXPECT_EQ(4, peer.connections());
  // Failed startups have to give back their connection in the count just as the good one does.
  EXPECT_EQ(before, _mwpOpenConnections.load());
  const std::string log = out.text();
  EXPECT_NE(std::string::npos,
            log.find("_mwpRecvResponse: illegal reply header from node: 'Goodbye'"));
  EXPECT_TRUE(eventually([&] { return closed_by_library.load() == 3; }));
}

TEST_F(MwpStartup, FailsWhenNothingListens) {
  const int port = murk_test::free_port();
  CapturedStdout out;
  EXPECT_EQ(-1, mwpStartup("127.0.0.1", port, 10, 0, 0));
  // Matched up to the colon, because the port after it differs from run to run.
  EXPECT_NE(std::string::npos, out.text().find("can't connect to node at 127.0.0.1:"));
}

TEST_F(MwpStartup, TracesTheExchangeAtLevelThree) {
  ScriptedPeer peer([&](int fd, int) {
    murk_test::recv_exactly(fd, opening.size());
    murk_test::send_all(fd, node_hello);
    murk_test::recv_until_close(fd, 5s);
  });
  mwpSetVerbosity(3);
  CapturedStdout out;
  ASSERT_EQ(0, mwpStartup("127.0.0.1", peer.port(), 10, 0, 0));
  const std::string log = out.text();
  // Fragments of lines, so others may come between them. "open sockets" stands here twice, once
  // near the start and once after the response.
  const char* in_order[] = {"mwpStartup: begin\n", "open sockets\n",
                            "sending mwp id bytes\n", "sending handshake...\n",
                            "mwpStartup: awaiting response\n",
                            "From node: NodeHello\n", "mwpStartup: got response\n",
                            "open sockets\n"};
  size_t at = 0;
  for (const char* text : in_order) {
    SCOPED_TRACE(text);
    // The search goes on from the last match, so a line that comes too early is not found.
    at = log.find(text, at);
    ASSERT_NE(std::string::npos, at) << log;
    // One past the match, so that a text can't be found twice at the same place.
    ++at;
  }
}

// A node that accepts and then never completes its NodeHello: silent, cut
// off mid-reply, or sending progress messages for ever. The whole answer has
// the hello deadline (shortened here; the reply and idle deadlines keep their
// minutes), and the library closes the connection when it passes.
TEST_F(MwpStartup, ANodeThatNeverCompletesItsHelloEndsTheAttemptAtTheHelloDeadline) {
  struct Case {
    const char* name;
    const char* sent;  // after the opening arrived
    bool repeat;       // sent again every 100 ms until the library closes
  };
  const Case cases[] = {
      {"silent", "", false},
      {"stops mid-reply", "NodeHello\nProtocol=1.47\n", false},
      {"pending for ever", "Pending\nEndMessage\n", true},
  };
  MwpDeadlines deadlines;
  deadlines.helloMs = 1000;
  mwpSetDeadlines(deadlines);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> closed_by_library{false};
    ScriptedPeer peer([&](int fd, int) {
      murk_test::recv_exactly(fd, opening.size());
      murk_test::send_all(fd, c.sent);
      // The peer gives up by itself after 10 s, so a library that waits on
      // fails the test instead of hanging it.
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < give_up) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) == 1) {
          char byte;
          if (::recv(fd, &byte, 1, 0) <= 0) {
            closed_by_library = true;
            return;
          }
        } else if (c.repeat && !murk_test::send_all(fd, c.sent)) {
          return;
        }
      }
    });
    const int before = _mwpOpenConnections.load();
    CapturedStdout out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, mwpStartup("127.0.0.1", peer.port(), 10, 0, 0));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(before, _mwpOpenConnections.load());
    EXPECT_NE(std::string::npos,
              out.text().find("did not answer the handshake within 1 s"));
    EXPECT_TRUE(eventually([&] { return closed_by_library.load(); }));
  }
}

TEST(Handles, CreatedHandleHasTheDefaults) {
  const MwpHandle owner = mwpCreateHandle();
  NodeHandle* handle = owner.get();
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(_mwpSettings().defaultHopsToLive, handle->hopsToLive);
  EXPECT_EQ(_mwpSettings().defaultMetadataFlag, handle->metadataFlag);
  EXPECT_EQ(0, handle->openMode);
  EXPECT_EQ(-1, handle->lib->dataFile.get());
  EXPECT_EQ(-1, handle->lib->metaFile.get());
  EXPECT_EQ(-1, handle->lib->socket.get());
  EXPECT_EQ(0, handle->lib->dataFileLength);
  EXPECT_EQ(0, handle->lib->metaFileLength);
  EXPECT_EQ(nullptr, handle->metadata);
  EXPECT_EQ(nullptr, handle->document);
  EXPECT_EQ(nullptr, handle->lib->uri);
  EXPECT_EQ(SplitJobState::idle, handle->lib->splitJob.state.load());
  EXPECT_EQ(mwpReplyNone, handle->lastReply);
  EXPECT_TRUE(handle->mimeType.empty() && handle->reason.empty() &&
              handle->replyUri.empty() && handle->protocol.empty());
  EXPECT_EQ(handle, mwpSetHopsToLive(handle, 100));
  EXPECT_EQ(100, handle->hopsToLive);
}

TEST(Connections, CountFollowsConnectsAndClosesOnEveryThread) {
  ScriptedPeer peer([](int fd, int) { murk_test::recv_until_close(fd, 10s); });
  // Point the library at the peer without a handshake of its own.
  _mwpSettings().nodeHost = "127.0.0.1";
  _mwpSettings().nodePort = peer.port();
  ASSERT_EQ(0, _mwpResolveNode());

  const int before = _mwpOpenConnections.load();
  constexpr int thread_count = 8;
  std::vector<MwpHandle> handles(thread_count);
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  for (MwpHandle& handle : handles) {
    threads.emplace_back([&handle, &connected] {
      handle = mwpCreateHandle();
      if (_mwpConnect(handle.get()) == 0) ++connected;
    });
  }
  for (std::thread& t : threads) t.join();
  threads.clear();
  ASSERT_EQ(thread_count, connected.load());
  EXPECT_EQ(before + thread_count, _mwpOpenConnections.load());

  for (MwpHandle& handle : handles) {
    threads.emplace_back([&handle] { _mwpDisconnect(handle.get()); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(before, _mwpOpenConnections.load());
  for (const MwpHandle& handle : handles) EXPECT_EQ(-1, handle->lib->socket.get());

  // A second close of a closed handle changes nothing, and neither does
  // releasing it.
  _mwpDisconnect(handles[0].get());
  handles[0].reset();
  EXPECT_EQ(before, _mwpOpenConnections.load());
}

TEST(Connections, DestroyOrReconnectClosesTheOpenConnectionOnce) {
  std::atomic<int> ended{0};
  ScriptedPeer peer([&ended](int fd, int) {
    murk_test::recv_until_close(fd, 10s);
    ++ended;
  });
  _mwpSettings().nodeHost = "127.0.0.1";
  _mwpSettings().nodePort = peer.port();
  ASSERT_EQ(0, _mwpResolveNode());
  const int before = _mwpOpenConnections.load();

  MwpHandle handle = mwpCreateHandle();
  ASSERT_EQ(0, _mwpConnect(handle.get()));
  // Connecting a connected handle lets the first connection go.
  ASSERT_EQ(0, _mwpConnect(handle.get()));
  EXPECT_EQ(before + 1, _mwpOpenConnections.load());
  EXPECT_TRUE(eventually([&] { return ended.load() == 1; }));
  handle.reset();
  EXPECT_EQ(before, _mwpOpenConnections.load());
  EXPECT_TRUE(eventually([&] { return ended.load() == 2; }));
}

TEST(Connections, FailedConnectLeavesTheCountAndNoSocket) {
  _mwpSettings().nodeHost = "127.0.0.1";
  _mwpSettings().nodePort = murk_test::free_port();
  ASSERT_EQ(0, _mwpResolveNode());
  const int before = _mwpOpenConnections.load();
  const MwpHandle handle_owner = mwpCreateHandle();
  NodeHandle& handle = *handle_owner;
  EXPECT_EQ(-1, _mwpConnect(&handle));
  EXPECT_EQ(-1, handle.lib->socket.get());
  EXPECT_EQ(before, _mwpOpenConnections.load());
}

TEST(Connections, SendToAVanishedNodeFailsInsteadOfKillingTheProcess) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  close(fds[1]);
  const MwpHandle handle_owner = mwpCreateHandle();
  NodeHandle& handle = *handle_owner;
  handle.lib->socket.reset(fds[0]);  // closed with the handle
  EXPECT_EQ(-1, _mwpSend(&handle, "ClientGet\n", 10));
}

TEST(SafeMalloc, EvenAnEmptyRequestGivesABlock) {
  // malloc may return null for a size of 0, but safeMalloc must not. The block is released with
  // std::free.
  for (int size : {0, 1, 4096}) {
    void* block = safeMalloc(size);
    EXPECT_NE(nullptr, block);
    std::free(block);
  }
}

}  // namespace
}  // namespace mwp
