// The node reply reader against node bytes fed over a socket pair, whole or
// in pieces that each arrive only after the reader took the one before: reply
// codes and fields, broken and over-long input, and the DataChunk byte stream.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nodelib/internal.h"
#include "nodelib/retrieval.h"
#include "tests/support/capture.h"

namespace mwp {
namespace {

using murk_test::CapturedStdout;
using namespace std::chrono_literals;

// A handle whose connection is one end of a socket pair; the test plays the
// node on the other end.
class NodeWire : public ::testing::Test {
 protected:
  // The handle owns fds_[0] from here on and the test keeps fds_[1]. Table tests call TearDown and
  // SetUp themselves to give each case a fresh connection.
  void SetUp() override {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
    handle_ = mwpCreateHandle();
    handle_->lib->socket.reset(fds_[0]);
  }
  // The writer is joined first, since its thread still uses both descriptors; closing them earlier
  // could let it act on a number that has since been reused.
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
    handle_->lib->socket.reset();  // the handle owns the library's end
    if (fds_[1] >= 0) close(fds_[1]);
    mwpSetVerbosity(1);
  }

  // Sends the pieces on a thread, each one only once the reader has taken
  // every byte of the one before, so each piece needs receives of its own.
  // Closes the node's end after the last piece when close_after.
  void feed(std::vector<std::string> pieces, bool close_after = true) {
    // A test may feed once per SetUp: assigning to writer_ while its old thread is still joinable
    // would end the process through std::terminate.
    writer_ = std::thread([this, pieces = std::move(pieces), close_after] {
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) wait_until_taken();
        size_t sent = 0;
        while (sent < pieces[i].size()) {
          // send may take part of a piece, hence the loop. MSG_NOSIGNAL turns a closed reader into
          // an error return; without it SIGPIPE would kill the whole test program.
          const ssize_t n = send(fds_[1], pieces[i].data() + sent,
                                 pieces[i].size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<size_t>(n);
        }
      }
      // Shutting down the sending side gives the reader its end of stream after the bytes already
      // queued, while the descriptor stays valid for TearDown to close.
      if (close_after) shutdown(fds_[1], SHUT_WR);
    });
  }

  // FIONREAD on the reader's end counts the bytes it has not received yet, so 0 means the last
  // piece is gone. The deadline keeps a reader that stopped early from blocking the join in
  // TearDown for good.
  void wait_until_taken() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int unread = 1;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ioctl(fds_[0], FIONREAD, &unread) != 0 || unread == 0) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Any failure becomes "<end>", which hides text that came before the end of the stream. A test
  // that wants such a partial line calls _mwpReadLine itself.
  std::string next_line() {
    char line[mwpLineBufferSize];
    if (_mwpReadLine(handle_.get(), line) != 0) return "<end>";
    return line;
  }

  MwpHandle handle_;
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

// Three negative codes are told apart: -3 for a header that is not known, -2 when the stream ends
// with nothing but Pending or Restarted seen, and -1 when it ends inside another reply.
// FormatError and SizeError succeed on their header alone, without an EndMessage.
TEST_F(NodeWire, RepliesGiveTheirCodesAndFields) {
  struct Case {
    const char* wire;
    int code;
    std::function<void(const NodeHandle&)> check;
  };
  const std::string long_value(300, 'x');
  const Case cases[] = {
      {"NodeHello\nProtocol=1.47\nNode=Murkway,0.4,5\nEndMessage\n", 1,
       [](const NodeHandle& h) {
         EXPECT_EQ("1.47", h.protocol);
         EXPECT_EQ("Murkway,0.4,5", h.nodeDescription);
       }},
      {"Success\nURI=CHK@abc\nPublicKey=pub\nPrivateKey=priv\nEndMessage\n", 2,
       [](const NodeHandle& h) {
         EXPECT_EQ("CHK@abc", h.replyUri);
         EXPECT_EQ("pub", h.publicKey);
         EXPECT_EQ("priv", h.privateKey);
       }},
      {"Pending\nEndMessage\nDataFound\nDataLength=10\nMetadataLength=4\nEndMessage\n",
       3,
       [](const NodeHandle& h) {
         // Lengths on the wire are hexadecimal and dataLength leaves the metadata out: 10 is 16
         // bytes, less 4 of metadata, which makes 12.
         EXPECT_EQ(12, h.dataLength);
         EXPECT_EQ(4, h.lib->metadataLength);
         EXPECT_EQ(0, h.dataDelivered);
         EXPECT_FALSE(h.lib->chunk);
       }},
      {"DataFound\nDataLength=1A\nEndMessage\n", 3,
       [](const NodeHandle& h) {
         EXPECT_EQ(26, h.dataLength);
         EXPECT_EQ(0, h.lib->metadataLength);
       }},
      {"Restarted\nTimeout=5\nEndMessage\nPending\nEndMessage\n"
       "KeyCollision\nURI=SSK@k/site\nPublicKey=p\nEndMessage\n",
       9,
       [](const NodeHandle& h) {
         // Restarted and Pending are passed over within the same call, so the code and fields are
         // those of the KeyCollision after them.
         EXPECT_EQ("SSK@k/site", h.replyUri);
         EXPECT_EQ("p", h.publicKey);
         EXPECT_EQ("", h.privateKey);
       }},
      {"FormatError\n", 5, nullptr},
      {"URIError\nEndMessage\n", 6, nullptr},
      {"DataNotFound\nEndMessage\n", 7, nullptr},
      {"RouteNotFound\nReason=no route\nEndMessage\n", 8, nullptr},
      {"SizeError\n", 10, nullptr},
      {"Failed\nReason=Timed out\nURI=KSK@gone\nEndMessage\n", 11,
       [](const NodeHandle& h) {
         EXPECT_EQ("Timed out", h.reason);
         EXPECT_EQ("KSK@gone", h.replyUri);
       }},
      // Field names are prefixes with case; lines a reply does not expect
      // are ignored.
      {"NodeHello\nprotocol=9\nNodeX=1\nExtra=1\nEndMessage\n", 1,
       [](const NodeHandle& h) {
         EXPECT_EQ("", h.protocol);
         EXPECT_EQ("", h.nodeDescription);
       }},
      // A carriage return stays part of the line.
      {"NodeHello\r\nEndMessage\n", -3, nullptr},
      {"nodehello\nEndMessage\n", -3, nullptr},
      {"Goodbye\nEndMessage\n", -3, nullptr},
      {"", -2, nullptr},
      {"Pending\nEndMessage\n", -2, nullptr},
      {"Restarted\nTimeout=5\n", -2, nullptr},
      {"NodeHello\nProtocol=1.47\n", -1,
       [](const NodeHandle& h) { EXPECT_EQ(1, h.lastReply); }},
      {"Failed\nReason=half", -1,
       [](const NodeHandle& h) { EXPECT_EQ(11, h.lastReply); }},
      {"DataChunk\nLength=5\n", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    TearDown();
    SetUp();
    feed({c.wire});
    // Broken cases make the library print to stdout; capturing it keeps those messages out of the
    // test's own output.
    CapturedStdout out;
    EXPECT_EQ(c.code, _mwpRecvResponse(handle_.get()));
    // The check runs after failures too: a reply cut short returns -1, yet lastReply already holds
    // the code of its header.
    if (c.check) c.check(*handle_);
  }
}

// With one byte per piece, a receive can end at any point of a header, a field or a line feed. The
// result must match the same bytes sent whole.
TEST_F(NodeWire, ReplyReadInOnePiecePerByte) {
  const std::string wire =
      "Pending\nEndMessage\nDataFound\nDataLength=10\nMetadataLength=4\nEndMessage\n";
  std::vector<std::string> pieces;
  for (char c : wire) pieces.emplace_back(1, c);
  feed(pieces);
  EXPECT_EQ(3, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ(12, handle_->dataLength);
  EXPECT_EQ(4, handle_->lib->metadataLength);
}

// The limits are 63 characters for the protocol, 255 for the node description and the reason, and
// 127 for URIs and keys. The three replies arrive as one piece, so each call must also stop
// exactly at its own EndMessage.
TEST_F(NodeWire, ValuesAreCutToTheirLimits) {
  const std::string v(300, 'v');
  feed({"NodeHello\nProtocol=" + v + "\nNode=" + v + "\nEndMessage\n"
        "Failed\nReason=" + v + "\nURI=" + v + "\nEndMessage\n"
        "Success\nURI=" + v + "\nPublicKey=" + v + "\nPrivateKey=" + v +
        "\nEndMessage\n"});
  ASSERT_EQ(1, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ(v.substr(0, 63), handle_->protocol);
  EXPECT_EQ(v.substr(0, 255), handle_->nodeDescription);
  ASSERT_EQ(11, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ(v.substr(0, 255), handle_->reason);
  EXPECT_EQ(v.substr(0, 127), handle_->replyUri);
  ASSERT_EQ(2, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ(v.substr(0, 127), handle_->replyUri);
  EXPECT_EQ(v.substr(0, 127), handle_->publicKey);
  EXPECT_EQ(v.substr(0, 127), handle_->privateKey);
}

// DataNotFound brings no fields here, so replyUri shows the clearing. The reason survives, which
// means it can belong to an earlier reply than the one in lastReply.
TEST_F(NodeWire, EachReplyClearsTheKeysButKeepsTheReason) {
  feed({"Failed\nReason=busy\nURI=KSK@a\nEndMessage\nDataNotFound\nEndMessage\n"});
  ASSERT_EQ(11, _mwpRecvResponse(handle_.get()));
  ASSERT_EQ(7, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ("", handle_->replyUri);
  EXPECT_EQ("busy", handle_->reason);
  EXPECT_EQ(7, handle_->lastReply);
}

// Both replies return as soon as the header is read. The lines left over have to be read off
// before the next reply, or "Reason=bad" would be taken for a header and give -3.
TEST_F(NodeWire, FormatAndSizeErrorsLeaveTheRestOfTheMessageUnread) {
  feed({"FormatError\nReason=bad\nEndMessage\nSizeError\nEndMessage\n"});
  EXPECT_EQ(5, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ("Reason=bad", next_line());
  EXPECT_EQ("EndMessage", next_line());
  EXPECT_EQ(10, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ("EndMessage", next_line());
}

// The first case gives 4 - 10 = -6 bytes of data; in the other two a number past INT_MAX parses as
// -1. Both length fields must end at 0, so that no caller can pick up a refused size.
TEST_F(NodeWire, ImpossibleDataLengthsAreABrokenReply) {
  // Lengths a retrieval would use as sizes: negative, or more metadata
  // than the key holds.
  const char* wires[] = {
      "DataFound\nDataLength=4\nMetadataLength=10\nEndMessage\n",
      "DataFound\nDataLength=ffffffff\nEndMessage\n",
      "DataFound\nDataLength=10\nMetadataLength=80000000\nEndMessage\n",
  };
  for (const char* wire : wires) {
    SCOPED_TRACE(wire);
    TearDown();
    SetUp();
    feed({wire});
    CapturedStdout out;
    EXPECT_EQ(-1, _mwpRecvResponse(handle_.get()));
    EXPECT_EQ(0, handle_->dataLength);
    EXPECT_EQ(0, handle_->lib->metadataLength);
    EXPECT_NE(std::string::npos, out.text().find("DataFound with bad lengths"));
  }
}

// Body lines are logged whatever their form, up to EndMessage, behind a prefix for their reply.
// The captured text is compared as a whole, so an extra message fails the test as well.
TEST_F(NodeWire, DetailLinesOfFailureRepliesAreLogged) {
  feed({"URIError\nbad key\nno such type\nEndMessage\n"
        "DataNotFound\nKey=KSK@x\nEndMessage\n"
        "RouteNotFound\nReason=none\nEndMessage\n"
        "Goodbye\n"});
  CapturedStdout out;
  EXPECT_EQ(6, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ(7, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ(8, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ(-3, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ(
      "URIerror: bad key\nURIerror: no such type\nDataNotFound: Key=KSK@x\n"
      "RouteNotFound: Reason=none\n"
      "_mwpRecvResponse: illegal reply header from node: 'Goodbye'\n",
      out.text());
}

// A line holds at most 2047 characters, so 3000 are read as 2047 and then 953.
TEST_F(NodeWire, OverlongLinesAreCutAndTheRestReadAsTheNextLine) {
  const std::string long_line(3000, 'a');
  const std::string exact(2047, 'b');
  feed({long_line + "\n" + exact + "\n" + "tail"});
  CapturedStdout out;
  EXPECT_EQ(std::string(2047, 'a'), next_line());
  EXPECT_EQ(std::string(953, 'a'), next_line());
  // 2047 bytes are a whole line already; the line feed then ends an empty one.
  EXPECT_EQ(exact, next_line());
  EXPECT_EQ("", next_line());
  char line[mwpLineBufferSize];
  // The stream ends before a line feed: the call fails, but the buffer still holds the terminated
  // text that arrived.
  EXPECT_EQ(-1, _mwpReadLine(handle_.get(), line));
  EXPECT_STREQ("tail", line);
  // One warning is for the 3000-character line and one for the line of exactly 2047; the remainder
  // of 953 gives none.
  EXPECT_EQ(
      "*** PANIC - BUFFER OVERFLOW IN NODE RESPONSE LINE\n"
      "*** PANIC - BUFFER OVERFLOW IN NODE RESPONSE LINE\n",
      out.text());
}

// "Node=" and 5000 characters make 5005, read as lines of 2047, 2047 and 911. The first supplies
// the value, cut to 255; the other two match no field and are ignored like any unexpected line.
TEST_F(NodeWire, OverlongFieldLineDoesNotFailTheReply) {
  feed({"NodeHello\nNode=" + std::string(5000, 'n') + "\nEndMessage\n"});
  CapturedStdout out;
  EXPECT_EQ(1, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ(std::string(255, 'n'), handle_->nodeDescription);
}

// Parsing stops at the first character that is no hex digit: "12g4" gives 0x12, and "0x10" gives 0
// because it stops at the "x". Signs and leading spaces are not skipped, so "-5" and " 5" give 0
// too.
TEST(ParseHex, ReadsLowerAndUpperDigitsUpToTheFirstOther) {
  struct Case {
    const char* text;
    int value;
  };
  const Case cases[] = {
      {"1A", 26},        {"zz", 0},       {"ff\r", 255},
      {"", 0},           {"10", 16},      {"FfFf", 65535},
      {"7fffffff", INT_MAX}, {"12g4", 0x12}, {"0x10", 0},
      {"-5", 0},         {" 5", 0},       {"ffffffff", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, _mwpParseHex(c.text));
  }
  EXPECT_EQ(0, _mwpParseHex(nullptr));
}

// 80000000 is one more than INT_MAX, the smallest number refused. Overflow must be judged by value
// and not by the count of digits, as the row with leading zeros shows.
TEST(ParseHex, NumbersPastAnIntAreRefusedNotWrapped) {
  // A DataLength of 4.5 GiB once read as 0x23456789: a smaller, plausible
  // length, and the rest of the stream taken for the next message.
  struct Case {
    const char* text;
    int value;
  };
  const Case cases[] = {
      {"80000000", -1},
      {"123456789", -1},
      {"10000000000000000", -1},
      {"00000000000000000000ff", 255},  // leading zeros are no overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, _mwpParseHex(c.text));
  }
}

// The parser's -1 has to reach the length check of DataFound, which turns it into a broken reply
// and leaves dataLength at 0.
TEST_F(NodeWire, DataFoundPastAnIntIsABrokenReply) {
  feed({"DataFound\nDataLength=123456789\nEndMessage\n"});
  CapturedStdout out;
  EXPECT_EQ(mwpReplyBroken, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ(0, handle_->dataLength);
}

TEST_F(NodeWire, DataChunkPayloadSplitAcrossReads) {
  feed({"DataChunk\nLength=5\nData\nhe", "l", "lo"});
  ASSERT_EQ(4, _mwpRecvResponse(handle_.get()));
  ASSERT_EQ(5, handle_->lib->chunkLength);
  ASSERT_TRUE(handle_->lib->chunk);
  // The cursor and the end pointer bound the bytes not yet handed out, so the string is built from
  // the pair and needs no terminator.
  EXPECT_EQ("hello", std::string(handle_->lib->chunkCursor, handle_->lib->chunkEnd));
}

// "DataLength=9" begins with "Data" and so ends the fields; its 9 is not used, and the payload
// keeps the 3 bytes given by Length.
TEST_F(NodeWire, AnyLineBeginningWithDataEndsTheChunkFields) {
  feed({"DataChunk\nLength=3\nDataLength=9\nxyz"});
  ASSERT_EQ(4, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ("xyz", std::string(handle_->lib->chunkCursor, handle_->lib->chunkEnd));
}

// The reply still succeeds, with chunkLength lowered from the announced 10 or 2147483647 to the 3
// bytes received. Reading them all also releases the chunk.
TEST_F(NodeWire, DataChunkCutShortHoldsOnlyWhatArrived) {
  // A huge Length must not reserve memory the node never fills.
  const char* lengths[] = {"a", "7fffffff"};
  for (const char* length : lengths) {
    SCOPED_TRACE(length);
    TearDown();
    SetUp();
    feed({std::string("DataChunk\nLength=") + length + "\nData\nabc"});
    ASSERT_EQ(4, _mwpRecvResponse(handle_.get()));
    EXPECT_EQ(3, handle_->lib->chunkLength);
    char out[16] = {};
    EXPECT_EQ(3, _mwpReadRaw(handle_.get(), out, 10));
    EXPECT_STREQ("abc", out);
    EXPECT_FALSE(handle_->lib->chunk);
  }
}

// The code is 4 although no buffer exists, so a caller has to look at chunk before using the
// cursor.
TEST_F(NodeWire, DataChunkClosedBeforeAnyPayload) {
  feed({"DataChunk\nLength=8\nData\n"});
  ASSERT_EQ(4, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ(0, handle_->lib->chunkLength);
  EXPECT_FALSE(handle_->lib->chunk);
}

// fffffff0 is past INT_MAX and parses as -1. The reply is refused before a chunk is made, even
// though payload bytes follow.
TEST_F(NodeWire, NegativeChunkLengthIsRefused) {
  feed({"DataChunk\nLength=fffffff0\nData\nabc"});
  CapturedStdout out;
  EXPECT_EQ(-1, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ(0, handle_->lib->chunkLength);
  EXPECT_FALSE(handle_->lib->chunk);
}

TEST_F(NodeWire, LargeChunkArrivesWhole) {
  // Bigger than the reader's first allocation, fed in uneven pieces.
  const int size = 3 * 1024 * 1024 + 17;
  std::string payload(static_cast<size_t>(size), '\0');
  // The i / 251 term shifts the pattern of i * 7, which would otherwise repeat every 256 bytes, so
  // a lost, doubled or swapped block shows up.
  for (int i = 0; i < size; ++i) payload[static_cast<size_t>(i)] = static_cast<char>(i * 7 + i / 251);
  char header[64];
  std::snprintf(header, sizeof(header), "DataChunk\nLength=%x\nData\n", size);
  feed({header + payload.substr(0, 1000000), payload.substr(1000000, 1200000),
        payload.substr(2200000)});
  ASSERT_EQ(4, _mwpRecvResponse(handle_.get()));
  ASSERT_EQ(size, handle_->lib->chunkLength);
  // A plain comparison keeps gtest from printing two strings of 3 MiB when they differ.
  EXPECT_TRUE(payload == std::string(handle_->lib->chunkCursor, handle_->lib->chunkEnd));
}

// The first read takes 3 of 5 bytes and leaves payloadLeft at 2. The second takes "lo", then reads
// the next chunk's header for the "x" it still needs, and the third gets the remaining "yz".
TEST_F(NodeWire, ReadRawHoldsLeftoverBytesForTheNextCall) {
  feed({"DataFound\nDataLength=8\nEndMessage\n", "DataChunk\nLength=5\nData\nhel",
        "lo", "DataChunk\nLength=3\nData\nxyz"});
  ASSERT_EQ(3, _mwpRecvResponse(handle_.get()));
  char out[8] = {};
  ASSERT_EQ(3, _mwpReadRaw(handle_.get(), out, 3));
  EXPECT_EQ("hel", std::string(out, 3));
  // The rest stays on the wire: no copy of the payload inside the library.
  EXPECT_FALSE(handle_->lib->chunk);
  EXPECT_EQ(2, handle_->lib->payloadLeft);
  ASSERT_EQ(3, _mwpReadRaw(handle_.get(), out, 3));
  EXPECT_EQ("lox", std::string(out, 3));
  ASSERT_EQ(2, _mwpReadRaw(handle_.get(), out, 2));
  EXPECT_EQ("yz", std::string(out, 2));
  EXPECT_FALSE(handle_->lib->chunk);
}

// An empty chunk does not mean the end of the data: one call collects 2 + 0 + 3 bytes.
TEST_F(NodeWire, ReadRawSpansChunksAndSkipsEmptyOnes) {
  feed({"DataChunk\nLength=2\nData\nab", "DataChunk\nLength=0\nData\n",
        "DataChunk\nLength=3\nData\ncde"});
  char out[8] = {};
  EXPECT_EQ(5, _mwpReadRaw(handle_.get(), out, 5));
  EXPECT_EQ("abcde", std::string(out, 5));
  EXPECT_FALSE(handle_->lib->chunk);
}

// The short count of 2 is returned rather than an error, and lastReply tells the caller what ended
// the data. The next call meets the end of the stream and gives 0.
TEST_F(NodeWire, ReadRawStopsShortAtAnotherReply) {
  feed({"DataChunk\nLength=2\nData\nab", "DataNotFound\nEndMessage\n"});
  char out[8] = {};
  EXPECT_EQ(2, _mwpReadRaw(handle_.get(), out, 6));
  EXPECT_EQ("ab", std::string(out, 2));
  EXPECT_EQ(7, handle_->lastReply);
  EXPECT_FALSE(handle_->lib->chunk);
  EXPECT_EQ(0, _mwpReadRaw(handle_.get(), out, 6));
}

// One of four bytes is read, so "bcd" is still on the wire. It has to be skipped before the next
// header is looked for, or the header line would read "bcdDataFound".
TEST_F(NodeWire, DataFoundDropsTheRestOfAPayload) {
  feed({"DataChunk\nLength=4\nData\nabcd"
        "DataFound\nDataLength=3\nEndMessage\n"
        "DataChunk\nLength=3\nData\nxyz"});
  char out[8] = {};
  ASSERT_EQ(1, _mwpReadRaw(handle_.get(), out, 1));
  ASSERT_EQ(3, handle_->lib->payloadLeft);
  ASSERT_EQ(3, _mwpRecvResponse(handle_.get()));
  EXPECT_EQ(0, handle_->lib->payloadLeft);
  EXPECT_EQ(0, handle_->lib->chunkLength);
  EXPECT_EQ(3, _mwpReadRaw(handle_.get(), out, 3));
  EXPECT_EQ("xyz", std::string(out, 3));
}

TEST_F(NodeWire, AReadyReadHandsOverWhatCameWithoutWaitingForTheRest) {
  // A read that waited would end at this deadline, with the failure set.
  MwpDeadlines deadlines;
  deadlines.idleMs = 2000;
  handle_->deadlines = deadlines;
  const std::string payload(5000, 'p');
  // 1388 is 5000 in hex, but 1000 bytes are sent at first. The node's end stays open so that the
  // test can send the other 4000 itself.
  feed({"DataFound\nDataLength=1388\nEndMessage\n",
        "DataChunk\nLength=1388\nData\n" + payload.substr(0, 1000)},
       false);
  ASSERT_EQ(3, _mwpRecvResponse(handle_.get()));
  // No mwpOpenKey ran on this handle, so the test sets the read mode itself before using the
  // key-level read.
  handle_->openMode = mwpModeRead;
  std::string got(5000, '\0');
  EXPECT_EQ(1000, mwpReadKeyReady(handle_.get(), got.data(), 5000));
  EXPECT_EQ(mwpFailNone, handle_->failure);
  // Joining first makes sure the feeding thread is done with the socket before this thread writes
  // to it.
  writer_.join();
  ASSERT_EQ(4000, send(fds_[1], payload.data() + 1000, 4000, MSG_NOSIGNAL));
  int total = 1000;
  while (total < 5000) {
    const int n = mwpReadKeyReady(handle_.get(), got.data() + total, 5000 - total);
    // How much a call returns depends on what has arrived, so the loop adds up the counts.
    // Stopping at 0 or less keeps a failed read from looping for ever.
    ASSERT_GT(n, 0);
    total += n;
  }
  EXPECT_EQ(payload, got);
  EXPECT_EQ(mwpFailNone, handle_->failure);
}


}  // namespace
}  // namespace mwp
