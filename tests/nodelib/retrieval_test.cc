// Key retrieval against a scripted node that answers ClientGet from a table of
// keys: plain keys, redirects, "//" paths into manifests, the unnamed-document
// fallback, date-based redirects, redirect cycles, connections cut short and
// a handle's own deadlines.
#include "nodelib/retrieval.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "nodelib/editions.h"
#include "nodelib/internal.h"
#include "tests/support/mwp_client.h"
#include "tests/support/node_peer.h"

namespace {

// DataFound for metadata + data, then the bytes in DataChunks of chunk bytes,
// so chunk ends fall inside the metadata and the data.
std::string found(const std::string& metadata, const std::string& data, size_t chunk = 7) {
  return murk_test::data_found(metadata, data, chunk);
}

// Wraps document parts into a complete manifest. The argument has to end in a line feed and carry
// its own EndPart between documents, because only the header and the closing End are added here.
std::string manifest(const std::string& documents) {
  return "Version\nRevision=1\nEndPart\n" + documents + "End\n";
}

// The kit's node peer, answering each ClientGet with the reply stored for
// its URI (DataNotFound for others), with the library pointed at it.
class FakeNode : public murk_test::NodePeer {
 public:
  FakeNode() {
    mwp::LibrarySettings& settings = mwp::_mwpSettings();
    settings.nodeHost = "127.0.0.1";
    settings.nodePort = port();
    EXPECT_EQ(0, mwp::_mwpResolveNode());
  }
  void set(const std::string& uri, const std::string& reply) { set_reply(uri, reply); }
};

struct Handle {
  Handle() { mwp::mwpSetHopsToLive(&h, 100); }
  ~Handle() {
    if (h.openMode != 0) mwp::mwpCloseKey(&h);
  }
  const mwp::MwpHandle owner = mwp::mwpCreateHandle();
  mwp::NodeHandle& h = *owner;
};

// Reads the data of an open handle in pieces of 3 bytes.
std::string read_all(mwp::NodeHandle* h) {
  std::string data;
  char piece[3];
  // Stops at 0 and at an error alike, so a stream that was cut gives the bytes that did arrive.
  // Pieces of 3 do not line up with chunks of 7, which makes reads cross chunk ends.
  for (int n; (n = mwp::mwpReadKey(h, piece, sizeof piece)) > 0;) data.append(piece, n);
  return data;
}

class RetrievalTest : public testing::Test {
 protected:
  void SetUp() override {
    mwp::mwpSetVerbosity(0);
    node.set("KSK@plain", found("", "plain data"));
    node.set("KSK@site",
             found(manifest("Document\nName=index.html\nInfo.Format=text/html\nEndPart\n"
                            "Document\nName=page.html\nRedirect.Target=CHK@x\nEndPart\n"
                            "Document\nName=odd?name\nInfo.Format=text/odd\nEndPart\n"
                            "Document\nInfo.Format=text/plain\nRedirect.Target=CHK@y\n"),
                   "site index"));
    node.set("CHK@x", found("", "x data"));
    node.set("CHK@y",
             found(manifest("Document\nName=missing.html\nInfo.Format=image/png\n"), "y data"));
    node.set("KSK@named", found(manifest("Document\nName=a\n"), "named data"));
    node.set("KSK@redir",
             found(manifest("Document\nRedirect.Target=CHK@abc\nInfo.Format=text/html\n"),
                   "never read"));
    node.set("CHK@abc", found("", "abc data"));
    node.set("KSK@loop", found(manifest("Document\nRedirect.Target=KSK@loop\n"), ""));
    node.set("KSK@notarget", found(manifest("Document\nRedirect.Target=\n"), "x"));
    node.set("KSK@split",
             found(manifest("Document\nSplitFile.Size=10\nSplitFile.BlockCount=1\n"), ""));
    node.set("KSK@garbage", found("not metadata at all\n", "garbage data"));
    node.set("KSK@empty", found("", ""));
    node.set("KSK@ten", found("", "0123456789"));
    baseline_connections = mwp::_mwpOpenConnections.load();
  }
  void TearDown() override {
    EXPECT_EQ(baseline_connections, mwp::_mwpOpenConnections.load());
  }

  FakeNode node;
  int baseline_connections = 0;
};

TEST_F(RetrievalTest, SendsClientGetWithTheCanonicalUriAndHexHops) {
  Handle k;
  ASSERT_EQ(0, mwp::mwpOpenKey(&k.h, "murkway:plain", mwp::mwpModeRead));
  EXPECT_EQ(std::string("\0\0\0\2", 4) + "ClientGet\nURI=KSK@plain\nHopsToLive=64\nEndMessage\n",
            node.last_message());
  EXPECT_EQ(nullptr, k.h.document);
  EXPECT_EQ("plain data", read_all(&k.h));
  EXPECT_EQ(0, mwp::mwpCloseKey(&k.h));
  EXPECT_EQ(-1, k.h.lib->socket.get());
  EXPECT_EQ(-1, mwp::mwpCloseKey(&k.h));
}

TEST_F(RetrievalTest, WalksRedirectsAndPathsToTheWantedData) {
  struct Case {
    const char* key;
    std::vector<std::string> fetched;
    const char* data;  // null: the open fails
    const char* mime;
    bool has_document;
  };
  const Case cases[] = {
      {"KSK@plain", {"KSK@plain"}, "plain data", "", false},
      {"KSK@redir", {"KSK@redir", "CHK@abc"}, "abc data", "text/html", false},
      {"KSK@site//index.html", {"KSK@site"}, "site index", "text/html", true},
      {"KSK@site//INDEX.HTML", {"KSK@site"}, "site index", "text/html", true},
      // The matched part is used up: CHK@x is asked for without a path.
      {"KSK@site//page.html", {"KSK@site", "CHK@x"}, "x data", "", false},
      // No such document: the unnamed one redirects and the part travels on.
      {"MSK@KSK@site//missing.html", {"KSK@site", "CHK@y"}, "y data", "image/png", true},
      {"KSK@site", {"KSK@site", "CHK@y"}, nullptr, "", false},
      // A part with a query names the document before the "?" when no
      // document has the whole text as its name.
      {"KSK@site//index.html?q=word", {"KSK@site"}, "site index", "text/html", true},
      {"KSK@site//page.html?v=2", {"KSK@site", "CHK@x"}, "x data", "", false},
      {"KSK@site//odd?name", {"KSK@site"}, "site index", "text/odd", true},
      {"KSK@site//missing.html?q=1", {"KSK@site", "CHK@y"}, "y data", "image/png", true},
      {"KSK@plain//?q=1", {"KSK@plain"}, "plain data", "", false},
      {"KSK@plain//", {"KSK@plain"}, "plain data", "", false},
      {"KSK@plain//x", {"KSK@plain"}, nullptr, "", false},
      {"KSK@named", {"KSK@named"}, nullptr, "", false},
      {"KSK@nothing", {"KSK@nothing"}, nullptr, "", false},
      {"KSK@notarget", {"KSK@notarget"}, nullptr, "", false},
      {"KSK@split", {"KSK@split"}, "", "", true},
      // Metadata that does not parse has no documents: nothing to select.
      {"KSK@garbage", {"KSK@garbage"}, nullptr, "", false},
      {"KSK@empty", {"KSK@empty"}, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Handle k;
    k.h.mimeType = "stale/type";
    const int result = mwp::mwpOpenKey(&k.h, c.key, mwp::mwpModeRead);
    EXPECT_EQ(c.fetched, node.take_asked());
    if (c.data == nullptr) {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(-1, k.h.lib->socket.get());
      continue;
    }
    ASSERT_EQ(0, result);
    EXPECT_EQ(c.mime, k.h.mimeType);
    EXPECT_EQ(c.has_document, k.h.document != nullptr);
    EXPECT_EQ(c.data, read_all(&k.h));
    EXPECT_EQ(0, mwp::mwpReadKey(&k.h, nullptr, 10));
    EXPECT_EQ(0, mwp::mwpCloseKey(&k.h));
    // The metadata and document survive the close.
    EXPECT_EQ(c.has_document, k.h.document != nullptr);
  }
}

// A part that names no document: the manifest's first unnamed document
// stands in for it, or, when the caller asks, the open fails and says why.
// An unnamed redirect still takes the part on to its target.
// A handle's own deadlines hold whatever the library's are: a request keeps
// the deadlines of its settings when a reload hands the library new ones.
TEST_F(RetrievalTest, AHandlesOwnDeadlinesHoldOverTheLibrarys) {
  node.NodePeer::set("KSK@late", {.data = "late data", .delay_ms = 600});
  mwp::MwpDeadlines short_reply;
  short_reply.replyMs = 200;
  mwp::MwpDeadlines no_reply_deadline;
  no_reply_deadline.replyMs = 0;
  struct Case {
    const char* name;
    std::optional<mwp::MwpDeadlines> own;
    int library_reply_ms;
    bool times_out;
  };
  const Case cases[] = {
      {"its own short deadline, none in the library", short_reply, 0, true},
      {"none of its own, a short one in the library", no_reply_deadline, 200, false},
      {"the library's without its own", std::nullopt, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mwp::MwpDeadlines library;
    library.replyMs = c.library_reply_ms;
    mwp::mwpSetDeadlines(library);
    Handle k;
    k.h.deadlines = c.own;
    const int result = mwp::mwpOpenKey(&k.h, "KSK@late", mwp::mwpModeRead);
    if (c.times_out) {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(mwp::mwpFailReplyTimeout, k.h.failure);
    } else {
      ASSERT_EQ(0, result);
      EXPECT_EQ("late data", read_all(&k.h));
    }
  }
  mwp::mwpSetDeadlines(mwp::MwpDeadlines{});
}

TEST_F(RetrievalTest, AMissingDocumentFailsWhenTheCallerAsks) {
  node.set("KSK@docs", found(manifest("Document\nName=a.html\nInfo.Format=text/html\nEndPart\n"
                                      "Document\nInfo.Format=text/html\n"),
                             "docs index"));
  struct Case {
    const char* key;
    bool fails_when_missing;
    const char* data;  // null: the open fails with mwpFailMissingDocument
  };
  const Case cases[] = {
      {"KSK@docs//a.html", true, "docs index"},
      {"KSK@docs//a.html?v=1", true, "docs index"},
      {"KSK@docs//", true, "docs index"},
      {"KSK@docs//?q=1", true, "docs index"},
      {"KSK@docs//b.html", false, "docs index"},
      {"KSK@docs//b.html", true, nullptr},
      {"KSK@docs//b.html?v=1", true, nullptr},
      // Through the unnamed redirect to CHK@y, which has no unnamed document.
      {"KSK@site//nothing.html", false, nullptr},
      {"KSK@site//missing.html", true, "y data"},
      // A path into a key without metadata is missing either way.
      {"KSK@plain//x", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.fails_when_missing ? " (fails)" : ""));
    Handle k;
    k.h.missingDocumentFails = c.fails_when_missing;
    const int result = mwp::mwpOpenKey(&k.h, c.key, mwp::mwpModeRead);
    if (c.data == nullptr) {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(mwp::mwpFailMissingDocument, k.h.failure);
      continue;
    }
    ASSERT_EQ(0, result);
    EXPECT_EQ(c.data, read_all(&k.h));
  }
  node.take_asked();
}

// The node's reason for refusing a key stays on the handle for its caller.
TEST_F(RetrievalTest, AUriErrorKeepsTheNodesReason) {
  node.set("KSK@bad", "URIError\nReason=empty key\nEndMessage\n");
  Handle k;
  EXPECT_EQ(-1, mwp::mwpOpenKey(&k.h, "KSK@bad", mwp::mwpModeRead));
  EXPECT_EQ(mwp::mwpFailReply, k.h.failure);
  EXPECT_EQ(mwp::mwpReplyUriError, k.h.lastReply);
  EXPECT_EQ("empty key", k.h.reason);
  node.take_asked();
}

TEST_F(RetrievalTest, LogsRequestsAndRedirects) {
  mwp::mwpSetVerbosity(2);
  Handle k;
  testing::internal::CaptureStdout();
  const int result = mwp::mwpOpenKey(&k.h, "KSK@site//missing.html", mwp::mwpModeRead);
  const std::string log = testing::internal::GetCapturedStdout();
  mwp::mwpSetVerbosity(0);
  ASSERT_EQ(0, result);
  EXPECT_NE(std::string::npos, log.find("Request: KSK@site//missing.html\n"));
  // The part after "//" found no document in KSK@site, so it is still unused and goes along to the
  // redirect's target.
  EXPECT_NE(std::string::npos, log.find("Redirect: CHK@y//missing.html\n"));
}

TEST_F(RetrievalTest, StopsARedirectCycleAfter32Fetches) {
  Handle k;
  EXPECT_EQ(-1, mwp::mwpOpenKey(&k.h, "KSK@loop", mwp::mwpModeRead));
  EXPECT_EQ(std::vector<std::string>(32, "KSK@loop"), node.take_asked());
  EXPECT_EQ(-1, k.h.lib->socket.get());
}

TEST_F(RetrievalTest, KeepsAChainOf32Fetches) {
  for (int i = 1; i < 32; ++i) {
    node.set("KSK@chain" + std::to_string(i),
             found(manifest("Document\nRedirect.Target=KSK@chain" + std::to_string(i + 1) +
                            "\n"),
                   ""));
  }
  node.set("KSK@chain32", found("", "end of chain"));
  Handle k;
  ASSERT_EQ(0, mwp::mwpOpenKey(&k.h, "KSK@chain1", mwp::mwpModeRead));
  EXPECT_EQ(32u, node.take_asked().size());
  EXPECT_EQ("end of chain", read_all(&k.h));
}

// 1000000000 is hex 3b9aca00, the base of the dated keys in the test below.
long long fixed_now() { return 1000000000; }

TEST_F(RetrievalTest, DateBasedRedirectsFollowTheClock) {
  mwp::_mwpSetTimeSource(fixed_now);
  struct Case {
    const char* fields;
    const char* next;  // null: the open fails
  };
  const Case cases[] = {
      {"DateRedirect.Target=KSK@news\n", "KSK@3b9ab100-news"},
      {"DateRedirect.Target=news\nDateRedirect.Offset=e10\n", "KSK@3b9abf10-news"},
      {"DateRedirect.Target=SSK@pub/daily\n", "SSK@pub/3b9ab100-daily"},
      {"DateRedirect.Target=KSK@news\nDateRedirect.Increment=3c\n", "KSK@3b9ac9d8-news"},
      // now - offset is negative: the remainder takes its sign.
      {"DateRedirect.Target=KSK@news\nDateRedirect.Offset=3b9aca01\n", "KSK@3b9aca01-news"},
      {"DateRedirect.Target=CHK@z\n", nullptr},
      {"DateRedirect.Target=KSK@news\nDateRedirect.Increment=0\n", nullptr},
      {"DateRedirect.Target\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    node.set("KSK@dbr", found(manifest(std::string("Document\n") + c.fields), "dbr data"));
    if (c.next != nullptr) node.set(c.next, found("", "dated data"));
    Handle k;
    const int result = mwp::mwpOpenKey(&k.h, "KSK@dbr", mwp::mwpModeRead);
    const std::vector<std::string> fetched = node.take_asked();
    if (c.next == nullptr) {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(std::vector<std::string>{"KSK@dbr"}, fetched);
      continue;
    }
    ASSERT_EQ(0, result);
    EXPECT_EQ((std::vector<std::string>{"KSK@dbr", c.next}), fetched);
    EXPECT_EQ("dated data", read_all(&k.h));
  }
  mwp::_mwpSetTimeSource(nullptr);
}

TEST_F(RetrievalTest, LogsAnInvalidDateRedirectTarget) {
  mwp::mwpSetVerbosity(1);
  node.set("KSK@dbr", found(manifest("Document\nDateRedirect.Target=CHK@z\n"), ""));
  Handle k;
  testing::internal::CaptureStdout();
  const int result = mwp::mwpOpenKey(&k.h, "KSK@dbr", mwp::mwpModeRead);
  const std::string log = testing::internal::GetCapturedStdout();
  mwp::mwpSetVerbosity(0);
  EXPECT_EQ(-1, result);
  // The whole capture is compared, so at verbosity 1 the open writes this message and nothing
  // about requests or redirects.
  EXPECT_EQ("Invalid DBR target: \nKSK@dbr\n -> CHK@z\n", log);
}

// With editionFallback, an edition of a date-based redirect that is not in
// the network gives way to the ones before it, newest first, up to the
// count; the one served is logged. Another failure of the edition is no
// reason to serve an older one.
TEST_F(RetrievalTest, AMissingEditionFallsBackToTheNewestEarlierOne) {
  mwp::_mwpSetTimeSource(fixed_now);
  const mwp::MwpDateRedirect daily{"KSK@daily", 0, 86400};
  const long long today = mwp::mwpEditionStart(daily, fixed_now());
  const auto edition = [&](int back) { return mwp::mwpEditionKey(daily, today - back * 86400); };
  ASSERT_EQ("KSK@3b9ab100-daily", edition(0));
  node.set("KSK@daily", found(manifest("Document\nDateRedirect.Target=KSK@daily\n"), ""));
  struct Case {
    const char* name;
    int fallback;
    std::vector<int> present;  // editions in the network, periods back
    int served;                // periods back; -1: the open fails
    int asked;                 // editions asked for
  };
  const Case cases[] = {
      {"off", 0, {1}, -1, 1},
      {"today's there", 3, {0, 1}, 0, 1},
      {"two back, newest first", 3, {2, 3}, 2, 3},
      {"not far enough", 1, {2}, -1, 2},
      {"none", 2, {}, -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int back = 0; back < 5; ++back) node.set(edition(back), "DataNotFound\nEndMessage\n");
    for (int back : c.present) {
      node.set(edition(back),
               found(manifest("Document\nName=page.html\nInfo.Format=text/html\n"),
                     "edition " + std::to_string(back)));
    }
    Handle k;
    k.h.editionFallback = c.fallback;
    mwp::mwpSetVerbosity(1);
    testing::internal::CaptureStdout();
    const int result = mwp::mwpOpenKey(&k.h, "KSK@daily//page.html", mwp::mwpModeRead);
    const std::string log = testing::internal::GetCapturedStdout();
    mwp::mwpSetVerbosity(0);
    std::vector<std::string> expected = {"KSK@daily"};
    for (int back = 0; back < c.asked; ++back) expected.push_back(edition(back));
    EXPECT_EQ(expected, node.take_asked());
    if (c.served < 0) {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(mwp::mwpReplyDataNotFound, k.h.lastReply);
      EXPECT_EQ(c.fallback > 0 ? "Edition: neither KSK@3b9ab100-daily//page.html nor the "
                                 "editions before it found\n"
                               : "",
                log);
      continue;
    }
    ASSERT_EQ(0, result);
    EXPECT_EQ("edition " + std::to_string(c.served), read_all(&k.h));
    EXPECT_EQ("text/html", k.h.mimeType);
    EXPECT_EQ(c.served == 0 ? ""
                            : "Edition: KSK@3b9ab100-daily//page.html not found, serving the "
                              "edition of 2001-09-07 00:00:00 UTC (" +
                                  edition(c.served) + "//page.html)\n",
              log);
  }

  // An edition the node refuses for another reason is not stood in for.
  node.set(edition(0), "URIError\nReason=odd\nEndMessage\n");
  node.set(edition(1), found("", "yesterday"));
  Handle k;
  k.h.editionFallback = 3;
  EXPECT_EQ(-1, mwp::mwpOpenKey(&k.h, "KSK@daily", mwp::mwpModeRead));
  EXPECT_EQ((std::vector<std::string>{"KSK@daily", edition(0)}), node.take_asked());
  mwp::_mwpSetTimeSource(nullptr);
}

// Without following, an open ends on the key asked for, with its metadata
// and first unnamed document: a publisher looks at what a key holds.
TEST_F(RetrievalTest, AnOpenWithoutFollowingStopsAtTheKey) {
  node.set("KSK@dbr", found(manifest("Document\nDateRedirect.Target=KSK@dbr\n"
                                     "DateRedirect.Increment=3c\n"),
                            "dbr data"));
  Handle k;
  k.h.followRedirects = false;
  ASSERT_EQ(0, mwp::mwpOpenKey(&k.h, "KSK@dbr", mwp::mwpModeRead));
  EXPECT_EQ(std::vector<std::string>{"KSK@dbr"}, node.take_asked());
  ASSERT_NE(nullptr, k.h.document);
  mwp::MwpDateRedirect redirect;
  ASSERT_TRUE(mwp::mwpReadDateRedirect(k.h.document, &redirect));
  EXPECT_EQ(60, redirect.increment);
  EXPECT_EQ("dbr data", read_all(&k.h));
  EXPECT_EQ(-1, mwp::mwpOpenKey(&k.h, "KSK@absent", mwp::mwpModeRead));
  EXPECT_EQ(mwp::mwpReplyDataNotFound, k.h.lastReply);
}

TEST_F(RetrievalTest, ReadKeyHandsOutOnlyWhatIsLeft) {
  Handle k;
  ASSERT_EQ(0, mwp::mwpOpenKey(&k.h, "KSK@ten", mwp::mwpModeRead));
  std::string buffer(64, '.');
  EXPECT_EQ(0, mwp::mwpReadKey(&k.h, buffer.data(), 0));
  EXPECT_EQ(4, mwp::mwpReadKey(&k.h, buffer.data(), 4));
  // 64 bytes are asked for but only 10 - 4 = 6 are left. The result is that smaller count, without
  // waiting for more.
  EXPECT_EQ(6, mwp::mwpReadKey(&k.h, buffer.data() + 4, 64));
  EXPECT_EQ("0123456789", buffer.substr(0, 10));
  EXPECT_EQ(0, mwp::mwpReadKey(&k.h, buffer.data(), 64));
  EXPECT_EQ(10, k.h.dataDelivered);
}

TEST_F(RetrievalTest, OpenChecksTheModeBits) {
  Handle k;
  EXPECT_EQ(-1, mwp::mwpOpenKey(&k.h, "KSK@plain", 0));
  EXPECT_EQ(-1, mwp::mwpOpenKey(&k.h, "KSK@plain", mwp::mwpModeRead | mwp::mwpModeWrite));
  EXPECT_EQ(-1, mwp::mwpOpenKey(&k.h, "KSK@plain", mwp::mwpModeMetadata));
  EXPECT_TRUE(node.take_asked().empty());
  ASSERT_EQ(0, mwp::mwpOpenKey(&k.h, "KSK@plain", mwp::mwpModeRead | mwp::mwpModeMetadata));
  EXPECT_EQ(1, k.h.metadataFlag);
  // A second open on the same handle replaces the first.
  ASSERT_EQ(0, mwp::mwpOpenKey(&k.h, "KSK@site//index.html", mwp::mwpModeRead));
  EXPECT_EQ("site index", read_all(&k.h));
  ASSERT_EQ(0, mwp::mwpOpenKey(&k.h, "KSK@plain", mwp::mwpModeRead));
  EXPECT_EQ(nullptr, k.h.document);
  EXPECT_EQ(nullptr, k.h.metadata);
  EXPECT_EQ("", k.h.mimeType);
}

TEST_F(RetrievalTest, GetKeyToMemReturnsATerminatedBuffer) {
  Handle k;
  char* data = nullptr;
  char* metadata = reinterpret_cast<char*>(&k);
  ASSERT_EQ(10, mwp::mwpGetKeyToMem(&k.h, "KSK@ten", &data, &metadata));
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(std::string("0123456789", 11), std::string(data, 11));
  EXPECT_EQ(nullptr, metadata);
  EXPECT_EQ(0, k.h.openMode);
  EXPECT_EQ(-1, k.h.lib->socket.get());
  std::free(data);

  char* untouched = reinterpret_cast<char*>(&k);
  EXPECT_EQ(0, mwp::mwpGetKeyToMem(&k.h, "KSK@empty", &untouched, nullptr));
  EXPECT_EQ(reinterpret_cast<char*>(&k), untouched);

  EXPECT_EQ(0, mwp::mwpGetKeyToMem(&k.h, "KSK@ten", nullptr, nullptr));
  EXPECT_EQ(10, k.h.dataDelivered);
  EXPECT_EQ(-1, mwp::mwpGetKeyToMem(&k.h, "KSK@nothing", &untouched, nullptr));
  EXPECT_EQ(reinterpret_cast<char*>(&k), untouched);
}

#ifndef MURK_SANITIZER_BUILD
// The virtual memory of this process now, in bytes.
rlim_t address_space_in_use() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}
#endif

// A node that announces far more data than it sends (here 1.5 GiB, then ten
// bytes and a close) must not make the reader reserve what was announced: in
// a process whose memory is short, that reservation would wait for ever.
TEST_F(RetrievalTest, GetKeyToMemReservesOnlyWhatArrives) {
#ifdef MURK_SANITIZER_BUILD
  GTEST_SKIP() << "sanitizers reserve more address space than any limit leaves";
#else
  node.set("KSK@liar", "DataFound\nDataLength=60000000\nEndMessage\n"
                       "DataChunk\nLength=60000000\nData\n0123456789");
  // The limit must not hit the test process itself, so a child takes it. fork copies only the
  // calling thread, and the node goes on answering from the parent's threads.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Half a gigabyte more than now: room for the bytes, not the announcement.
    const rlim_t limit = address_space_in_use() + (rlim_t{512} << 20);
    const rlimit cap{limit, limit};
    // Exit code 2 means that the limit could not be set and 1 that the result was wrong. _exit
    // leaves without running the exit handlers the child inherited from the test program.
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
    Handle k;
    char* data = nullptr;
    const int got = mwp::mwpGetKeyToMem(&k.h, "KSK@liar", &data, nullptr);
    const bool right = got == 10 && data != nullptr && std::string(data) == "0123456789";
    _exit(right ? 0 : 1);
  }
  int status = 0;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls instead of blocking in waitpid, because the failure looked for is a child that never
  // ends.
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(10000);
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    // Collects the killed child, so it does not stay behind as a zombie.
    waitpid(child, &status, 0);
    FAIL() << "mwpGetKeyToMem still waits for memory the node only announced";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
#endif
}

// The node's reply for a redirect and for its target, cut after every byte:
// the open fails, or succeeds with a data stream that ends short; the handle
// never keeps a connection after a failure.
TEST_F(RetrievalTest, SurvivesAConnectionCutAtAnyByte) {
  const std::string metadata = manifest("Document\nInfo.Format=a/b\n");
  const std::string reply = found(metadata, "0123456789", 4);
  node.set("KSK@cut", reply);
  const size_t data_starts = reply.find("EndMessage\n") + 11;
  for (size_t cut = 0; cut <= reply.size(); ++cut) {
    SCOPED_TRACE(cut);
    node.cut_after(static_cast<long>(cut));
    Handle k;
    const int result = mwp::mwpOpenKey(&k.h, "KSK@cut", mwp::mwpModeRead);
    node.take_asked();
    if (result != 0) {
      EXPECT_EQ(-1, k.h.lib->socket.get());
      continue;
    }
    // Success needs the whole metadata; then the data arrives cut short.
    EXPECT_GT(cut, data_starts + metadata.size());
    const std::string data = read_all(&k.h);
    EXPECT_EQ(std::string("0123456789").substr(0, data.size()), data);
    if (cut < reply.size()) {
      EXPECT_LT(data.size(), 10u);
    }
    EXPECT_EQ(0, mwp::mwpCloseKey(&k.h));
  }
  node.cut_after(-1);
}

}  // namespace
