// Key insertion against a scripted node: the ClientPut bytes of both header
// forms, what each reply makes of the call, and the write handle's temporary
// files from open to close.
#include "nodelib/insertion.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "nodelib/internal.h"
#include "nodelib/retrieval.h"
#include "tests/support/capture.h"
#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"

namespace mwp {
namespace {

using murk_test::CapturedStdout;
using murk_test::id_bytes;
using murk_test::ScriptedPeer;
using murk_test::TempDir;
using namespace std::chrono_literals;

// The URI line ends up in the handle's replyUri, which is why tests that use this answer look for
// CHK@abc there.
constexpr char success_abc[] = "Success\nURI=CHK@abc\nEndMessage\n";

// A node that takes one ClientPut per connection (the header up to "Data",
// then DataLength bytes), records all of it and sends the scripted answer:
// answers[i] for the i-th put, the last one for any later put. Connections
// that send nothing (a write open's check) are not puts.
class PutNode {
 public:
  // The list needs at least one answer: serve computes answers_.size() - 1, which would wrap round
  // for an empty list.
  explicit PutNode(std::vector<std::string> answers = {success_abc})
      : answers_(std::move(answers)) {}
  int port() const { return peer_.port(); }
  int connections() const { return peer_.connections(); }
  std::vector<std::string> puts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return puts_;
  }

 private:
  // Records the put before answering it, so a test whose library call has received its reply can
  // read puts() at once, without waiting for this handler.
  void serve(int fd, int) {
    const murk_test::ReceivedPut put = murk_test::recv_client_put(fd);
    if (put.bytes.empty()) return;
    // The index counts recorded puts, not connections, so a write open's check uses up no answer.
    // It is read under the same lock as the push, which gives two puts at the same time different
    // indexes.
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      index = puts_.size();
      puts_.push_back(put.bytes);
    }
    // With two answers, puts 0, 1 and 2 get answers 0, 1 and 1.
    const size_t which = std::min(index, answers_.size() - 1);
    murk_test::send_all(fd, answers_[which]);
  }

  const std::vector<std::string> answers_;
  std::mutex mutex_;
  std::vector<std::string> puts_;  // guarded by mutex_
  // Declared last on purpose: the handler uses answers_, mutex_ and puts_, so they must be
  // constructed before the peer can call serve and must outlive it.
  ScriptedPeer peer_{[this](int fd, int index) { serve(fd, index); }};
};

// Writes the library's settings directly instead of calling mwpStartup, so the node sees no
// handshake that a test did not cause. Handles take the default hops when they are created, so
// call this before mwpCreateHandle. The default of 10 shows up as HopsToLive=a in the expected
// messages.
void point_library_at(int port, const std::string& temp_dir) {
  LibrarySettings& settings = _mwpSettings();
  settings.nodeAddress = sockaddr_in{};
  settings.nodeAddress.sin_family = AF_INET;
  settings.nodeAddress.sin_port = htons(static_cast<uint16_t>(port));
  settings.nodeAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  settings.defaultHopsToLive = 10;
  settings.tempDir = temp_dir;
  // Restarts the numbering so that the next write open names its files mwp-0.tmp and mwp-1.tmp,
  // whatever earlier tests opened.
  _mwpTempFileCounter.store(0);
}

bool exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

TEST(PutKeyFromMem, SendsBothHeaderFormsByteForByte) {
  struct Case {
    const char* uri;
    std::string data;
    const char* metadata;
    std::string wire;  // after the id bytes
  };
  const std::string twenty = "Version\nRevision=1\n\n";  // 20 characters
  // Lengths on the wire are hexadecimal, and DataLength covers metadata and data together. In the
  // second case 20 characters of metadata and 5 of data make 25, sent as 19, with MetadataLength
  // 20 sent as 14. Without metadata the MetadataLength line is left out altogether.
  const Case cases[] = {
      {"CHK@", "hello", nullptr,
       "ClientPut\nURI=CHK@\nHopsToLive=a\nDataLength=5\nData\nhello"},
      {"KSK@x", "hello", twenty.c_str(),
       "ClientPut\nURI=KSK@x\nHopsToLive=a\nDataLength=19\nMetadataLength=14\n"
       "Data\n" +
           twenty + "hello"},
      {"KSK@only-meta", "", "meta",
       "ClientPut\nURI=KSK@only-meta\nHopsToLive=a\nDataLength=4\n"
       "MetadataLength=4\nData\nmeta"},
      {"KSK@empty", "", nullptr,
       "ClientPut\nURI=KSK@empty\nHopsToLive=a\nDataLength=0\nData\n"},
      // Sent unchanged: the prefix is the caller's to remove.
      {"murkway:KSK@a", "z", nullptr,
       "ClientPut\nURI=murkway:KSK@a\nHopsToLive=a\nDataLength=1\nData\nz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    PutNode node;
    TempDir dir;
    point_library_at(node.port(), dir.path());
    const MwpHandle handle_owner = mwpCreateHandle();
    NodeHandle& handle = *handle_owner;
    // Empty data goes in as a null pointer with length 0, which the call must accept; a null
    // pointer with a length above 0 is refused.
    ASSERT_EQ(0, mwpPutKeyFromMem(&handle, c.uri,
                                  c.data.empty() ? nullptr : c.data.data(),
                                  c.metadata, static_cast<int>(c.data.size())));
    EXPECT_EQ("CHK@abc", handle.replyUri);
    // A put closes its own connection before it returns, so the handle is left without a socket.
    EXPECT_EQ(-1, handle.lib->socket.get());
    ASSERT_EQ(1u, node.puts().size());
    EXPECT_EQ(id_bytes + c.wire, node.puts()[0]);
  }
}

TEST(PutKeyFromMem, HopsToLiveComesFromTheHandleInHex) {
  PutNode node;
  TempDir dir;
  point_library_at(node.port(), dir.path());
  const MwpHandle handle_owner = mwpCreateHandle();
  NodeHandle& handle = *handle_owner;
  // Differs from the default of 10, so the ff on the wire can only come from the handle's own
  // field.
  handle.hopsToLive = 255;
  ASSERT_EQ(0, mwpPutKeyFromMem(&handle, "CHK@", "x", nullptr, 1));
  EXPECT_NE(std::string::npos, node.puts()[0].find("\nHopsToLive=ff\n"));
}

TEST(PutKeyFromMem, OnlySuccessAndKeyCollisionStoreTheKey) {
  struct Case {
    std::string answer;
    int result;
    // An empty string means that the output is not checked, not that nothing is logged.
    std::string log;  // lines expected at verbosity 1
  };
  const Case cases[] = {
      {success_abc, 0, "mwpPutKeyFromMem: SUCCESS\n"},
      {"KeyCollision\nURI=KSK@taken\nEndMessage\n", 0,
       "mwpPutKeyFromMem: KEYCOLLISON\n"},
      {"Failed\nReason=Route not found\nEndMessage\n", -1,
       "mwpPutKeyFromMem: FAILED\nReason = Route not found\n"},
      {"FormatError\nEndMessage\n", -1, "mwpPutKeyFromMem: FORMATERROR\n"},
      {"URIError\nEndMessage\n", -1, "mwpPutKeyFromMem: URIERROR\n"},
      {"RouteNotFound\nEndMessage\n", -1, "mwpPutKeyFromMem: ROUTENOTFOUND\n"},
      {"SizeError\nEndMessage\n", -1, "mwpPutKeyFromMem: SIZEERROR\n"},
      {"DataNotFound\nEndMessage\n", -1, ""},
      {"Success\nURI=CHK@cut", -1, ""},  // the connection ends inside the reply
      {"", -1, ""},                      // no reply at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    PutNode node({c.answer});
    TempDir dir;
    point_library_at(node.port(), dir.path());
    const MwpHandle handle_owner = mwpCreateHandle();
    NodeHandle& handle = *handle_owner;
    // Compared again after the put, to show that the connection is closed on every outcome,
    // including a reply that breaks off or never comes.
    const int before = _mwpOpenConnections.load();
    CapturedStdout out;
    EXPECT_EQ(c.result, mwpPutKeyFromMem(&handle, "KSK@k", "data", nullptr, 4));
    const std::string log = out.text();
    if (!c.log.empty()) {
      EXPECT_NE(std::string::npos, log.find(c.log)) << log;
    }
    EXPECT_EQ(before, _mwpOpenConnections.load());
  }
}

TEST(PutKeyFromMem, FailedReplyLogsAtLevelZero) {
  PutNode node({"Failed\nReason=Route not found\nEndMessage\n"});
  TempDir dir;
  point_library_at(node.port(), dir.path());
  const MwpHandle handle_owner = mwpCreateHandle();
  NodeHandle& handle = *handle_owner;
  mwpSetVerbosity(0);
  CapturedStdout out;
  EXPECT_EQ(-1, mwpPutKeyFromMem(&handle, "CHK@", "x", nullptr, 1));
  const std::string log = out.text();
  // Verbosity is shared by the whole process, so it goes back to 1 for the tests that follow. The
  // captured text was read before this.
  mwpSetVerbosity(1);
  // Compares the whole output rather than searching it, so any further line printed at level 0
  // fails the test too.
  EXPECT_EQ("mwpPutKeyFromMem: FAILED\nReason = Route not found\n", log);
  EXPECT_EQ("Route not found", handle.reason);
}

// A caller tells "the node answered X" from "no answer" by lastReply alone:
// a put the node never answers must not show the reply of the one before.
TEST(PutKeyFromMem, EachPutStartsWithoutTheLastReply) {
  // The first put gets a reply that fills lastReply, reason and replyUri; the second gets an empty
  // answer, so any value still there afterwards is left over from the first.
  PutNode node({"Failed\nReason=Route not found\nURI=KSK@old\nEndMessage\n", ""});
  TempDir dir;
  point_library_at(node.port(), dir.path());
  const MwpHandle handle = mwpCreateHandle();
  CapturedStdout out;
  EXPECT_EQ(-1, mwpPutKeyFromMem(handle.get(), "KSK@a", "x", nullptr, 1));
  EXPECT_EQ(mwpReplyFailed, handle->lastReply);
  EXPECT_EQ("Route not found", handle->reason);
  // The call returned -1, but the node did answer: the outcome is in lastReply and reason, and
  // failure stays at mwpFailNone.
  EXPECT_EQ(mwpFailNone, handle->failure);

  EXPECT_EQ(-1, mwpPutKeyFromMem(handle.get(), "KSK@a", "x", nullptr, 1));
  EXPECT_EQ(mwpReplyNone, handle->lastReply);
  EXPECT_EQ("", handle->reason);
  EXPECT_EQ("", handle->replyUri);
}

TEST(PutKeyFromMem, RefusesWhatCannotBeSentWithoutConnecting) {
  PutNode node;
  TempDir dir;
  point_library_at(node.port(), dir.path());
  const MwpHandle handle_owner = mwpCreateHandle();
  NodeHandle& handle = *handle_owner;
  CapturedStdout out;
  // A line feed in the URI would smuggle fields into the message.
  EXPECT_EQ(-1, mwpPutKeyFromMem(&handle, "KSK@a\nMetadataLength=0", "x",
                                 nullptr, 1));
  EXPECT_EQ(-1, mwpPutKeyFromMem(&handle, "KSK@a", nullptr, nullptr, 5));
  EXPECT_EQ(-1, mwpPutKeyFromMem(&handle, "KSK@a", "x", nullptr, -1));
  // Counts connections rather than puts, because puts() would not show a connection that was
  // opened and then sent nothing.
  EXPECT_EQ(0, node.connections());
}

TEST(PutKeyFromMem, FailsWhenNoNodeListens) {
  TempDir dir;
  point_library_at(murk_test::free_port(), dir.path());
  const MwpHandle handle_owner = mwpCreateHandle();
  NodeHandle& handle = *handle_owner;
  EXPECT_EQ(-1, mwpPutKeyFromMem(&handle, "CHK@", "x", nullptr, 1));
  EXPECT_EQ(-1, handle.lib->socket.get());
}

// Writes bytes to a temporary file of an open write handle, as a writer
// would, and counts them.
void append(int fd, int* length, const std::string& bytes) {
  // A failed ASSERT_EQ returns from this helper only. The length then stays as it was, and the
  // calling test runs on with the failure recorded.
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
            ::write(fd, bytes.data(), bytes.size()));
  *length += static_cast<int>(bytes.size());
}

class WriteHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    point_library_at(node_.port(), dir_.path());
    handle_ = mwpCreateHandle();
  }
  // Releases the handle while the node and the temporary directory still exist, since its files
  // lie in that directory.
  void TearDown() override { handle_.reset(); }

  // The first put of a test succeeds and each later one collides. Opening a handle for writing
  // does not move this on, as its check is not a put.
  PutNode node_{{success_abc, "KeyCollision\nURI=KSK@w\nEndMessage\n"}};
  TempDir dir_;
  MwpHandle handle_;
};

TEST_F(WriteHandle, NamesTwoFilesPerOpenAndRemovesThemAtClose) {
  ASSERT_EQ(0, mwpOpenKey(handle_.get(), "murkway:KSK@first", mwpModeWrite));
  EXPECT_EQ(mwpModeWrite, handle_->openMode);
  // Each open takes two numbers in a row, the data file first: 0 and 1 here, 2 and 3 for the
  // second handle below.
  EXPECT_EQ(dir_.file("mwp-0.tmp"), handle_->lib->dataFilePath);
  EXPECT_EQ(dir_.file("mwp-1.tmp"), handle_->lib->metaFilePath);
  EXPECT_TRUE(exists(dir_.file("mwp-0.tmp")));
  EXPECT_TRUE(exists(dir_.file("mwp-1.tmp")));
  ASSERT_NE(nullptr, handle_->lib->uri);
  // Opening a key removes the murkway: prefix, unlike mwpPutKeyFromMem, which sends the URI as
  // given.
  EXPECT_EQ("KSK@first", handle_->lib->uri->canonical);

  const MwpHandle second_owner = mwpCreateHandle();
  NodeHandle& second = *second_owner;
  ASSERT_EQ(0, mwpOpenKey(&second, "KSK@second", mwpModeWrite));
  EXPECT_EQ(dir_.file("mwp-2.tmp"), second.lib->dataFilePath);
  EXPECT_EQ(dir_.file("mwp-3.tmp"), second.lib->metaFilePath);

  // Nothing written: the short form with DataLength=0 and the canonical URI.
  EXPECT_EQ(0, mwpCloseKey(handle_.get()));
  EXPECT_EQ(0, handle_->openMode);
  // Two opens and one close have reached the node by now, yet only the close sent a ClientPut.
  ASSERT_EQ(1u, node_.puts().size());
  EXPECT_EQ(
      id_bytes + "ClientPut\nURI=KSK@first\nHopsToLive=a\nDataLength=0\nData\n",
      node_.puts()[0]);
  EXPECT_FALSE(exists(dir_.file("mwp-0.tmp")));
  EXPECT_FALSE(exists(dir_.file("mwp-1.tmp")));

  // A KeyCollision is not a success for a write handle.
  EXPECT_EQ(-1, mwpCloseKey(&second));
  // The files go even though the close returned -1, so a failed insertion leaves nothing behind in
  // the directory.
  EXPECT_FALSE(exists(dir_.file("mwp-2.tmp")));
  EXPECT_FALSE(exists(dir_.file("mwp-3.tmp")));
}

TEST_F(WriteHandle, SendsMetadataThenDataFromTheFiles) {
  // Left over from an earlier run with the same numbers: must not travel.
  murk_test::write_file(dir_.file("mwp-0.tmp"), "stale data stale data");
  // Longer than the metadata written below: if the open did not empty the file, writing "meta"
  // over it would leave "metae metadata".
  murk_test::write_file(dir_.file("mwp-1.tmp"), "stale metadata");
  ASSERT_EQ(0,
            mwpOpenKey(handle_.get(), "KSK@files", mwpModeWrite | mwpModeMetadata));
  const std::string data(3000, 'd');  // more than one 1024-byte piece
  append(handle_->lib->dataFile.get(), &handle_->lib->dataFileLength, data);
  append(handle_->lib->metaFile.get(), &handle_->lib->metaFileLength, "meta");
  EXPECT_EQ(0, mwpCloseKey(handle_.get()));
  ASSERT_EQ(1u, node_.puts().size());
  // The data was written first, but the metadata travels first. The 3000 bytes of data and 4 of
  // metadata make 3004, which is bbc in hexadecimal.
  EXPECT_EQ(id_bytes +
                "ClientPut\nURI=KSK@files\nHopsToLive=a\nDataLength=bbc\n"
                "MetadataLength=4\nData\nmeta" +
                data,
            node_.puts()[0]);
}

TEST_F(WriteHandle, FailsAndCleansUpWhenTheNodeIsGone) {
  ASSERT_EQ(0, mwpOpenKey(handle_.get(), "KSK@gone", mwpModeWrite));
  append(handle_->lib->dataFile.get(), &handle_->lib->dataFileLength, "lost");
  // Moved only after the open, which itself needs a node that can be reached. This also resets the
  // file counter, but the open handle keeps the paths it was given.
  point_library_at(murk_test::free_port(), dir_.path());
  EXPECT_EQ(-1, mwpCloseKey(handle_.get()));
  EXPECT_FALSE(exists(dir_.file("mwp-0.tmp")));
  EXPECT_FALSE(exists(dir_.file("mwp-1.tmp")));
  // The fixture's node is still running and saw the open's check, but the close went to the other
  // port, so no put was recorded.
  EXPECT_TRUE(node_.puts().empty());
}

TEST_F(WriteHandle, OpenFailsWithoutNodeOrDirectory) {
  // The directory is fine here and only the node is out of reach, so the failure comes from the
  // check that a write open makes.
  point_library_at(murk_test::free_port(), dir_.path());
  EXPECT_EQ(-1, mwpOpenKey(handle_.get(), "KSK@x", mwpModeWrite));
  EXPECT_EQ(nullptr, handle_->lib->uri);

  // Now the node answers but the directory does not exist, so the open gets past its check and
  // fails when it creates the files. It must then leave neither a URI nor an open data file in the
  // handle.
  point_library_at(node_.port(), dir_.file("missing"));
  CapturedStdout out;
  EXPECT_EQ(-1, mwpOpenKey(handle_.get(), "KSK@x", mwpModeWrite));
  EXPECT_EQ(nullptr, handle_->lib->uri);
  EXPECT_EQ(-1, handle_->lib->dataFile.get());
  EXPECT_NE(std::string::npos,
            out.text().find("_mwpOpenForWrite: cannot create"));
}

}  // namespace
}  // namespace mwp
