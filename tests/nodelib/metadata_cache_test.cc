// The metadata cache: its table (byte bound in order of use, lifetimes,
// partitions) and key walks through it against a node peer that counts what
// it was asked: a site's manifest fetched once for many documents, changing
// keys asked again once their time is up, a date-based redirect worked out
// from the clock at every open, and nothing kept of a key the node lacked.
#include "nodelib/metadata_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nodelib/editions.h"
#include "nodelib/internal.h"
#include "nodelib/retrieval.h"
#include "tests/support/mwp_client.h"
#include "tests/support/node_peer.h"

namespace {

using Asked = std::vector<std::string>;

TEST(MetadataCacheTable, KeepsPartitionsApartAndEvictsTheLeastRecentlyUsed) {
  mwp::MwpMetadataCache cache;
  const std::string text(1000, 'm');
  cache.store("site a", "CHK@1", text, 0, -1, 1 << 20);
  EXPECT_EQ(nullptr, cache.find("site b", "CHK@1", 0));
  ASSERT_NE(nullptr, cache.find("site a", "CHK@1", 0));
  EXPECT_EQ(text, *cache.find("site a", "CHK@1", 1000000));

  // Room for three entries: the fourth pushes out the one used longest ago.
  const size_t one = cache.bytes();
  cache.clear();
  const size_t capacity = 3 * one + one / 2;
  for (const char* key : {"CHK@1", "CHK@2", "CHK@3"}) cache.store("a", key, text, 0, -1, capacity);
  ASSERT_NE(nullptr, cache.find("a", "CHK@1", 0));  // now the most recent
  cache.store("a", "CHK@4", text, 0, -1, capacity);
  EXPECT_EQ(nullptr, cache.find("a", "CHK@2", 0));
  for (const char* key : {"CHK@1", "CHK@3", "CHK@4"}) EXPECT_NE(nullptr, cache.find("a", key, 0));
  EXPECT_LE(cache.bytes(), capacity);
  // Larger than the whole bound: not stored, and nothing else lost for it.
  cache.store("a", "CHK@big", std::string(capacity, 'b'), 0, -1, capacity);
  EXPECT_EQ(nullptr, cache.find("a", "CHK@big", 0));
  EXPECT_NE(nullptr, cache.find("a", "CHK@4", 0));
}

TEST(MetadataCacheTable, AnEntryWithALifetimeEndsWithIt) {
  mwp::MwpMetadataCache cache;
  cache.store("a", "KSK@k", "text", 100, 60, 1 << 20);
  EXPECT_NE(nullptr, cache.find("a", "KSK@k", 159));
  EXPECT_EQ(nullptr, cache.find("a", "KSK@k", 160));
  // A clock set back cannot keep an entry alive.
  cache.store("a", "KSK@k", "text", 100, 60, 1 << 20);
  EXPECT_EQ(nullptr, cache.find("a", "KSK@k", 99));
  EXPECT_EQ(0u, cache.bytes());
}

TEST(MetadataCacheTable, ManyThreadsShareOneCache) {
  mwp::MwpMetadataCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = "CHK@" + std::to_string(i % 50);
        if (const auto text = cache.find("p", key, 0)) {
          EXPECT_EQ(key, *text);
        }
        cache.store("p", key, key, 0, t % 2 == 0 ? -1 : 5, 4096);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(cache.bytes(), 4096u);
}

std::atomic<long long> clock_now{1000000000};
long long test_clock() { return clock_now.load(); }

std::string manifest(const std::string& documents) {
  return "Version\nRevision=1\nEndPart\n" + documents + "End\n";
}
std::string found(const std::string& metadata, const std::string& data) {
  return murk_test::data_found(metadata, data, 7);
}
const char site_manifest[] =
    "Document\nName=index.html\nRedirect.Target=CHK@index\nEndPart\n"
    "Document\nName=a.png\nRedirect.Target=CHK@a\nEndPart\n"
    "Document\nName=b.png\nRedirect.Target=CHK@b\n";

class CachedWalk : public testing::Test {
 protected:
  void SetUp() override {
    mwp::mwpSetVerbosity(0);
    mwp::LibrarySettings& settings = mwp::_mwpSettings();
    settings.nodeHost = "127.0.0.1";
    settings.nodePort = node.port();
    ASSERT_EQ(0, mwp::_mwpResolveNode());
    mwp::_mwpSetTimeSource(test_clock);
    for (const char* key : {"KSK@site", "SSK@pub/site", "CHK@site"}) {
      node.set_reply(key, found(manifest(site_manifest), ""));
    }
    for (const char* key : {"CHK@index", "CHK@a", "CHK@b"}) node.set_reply(key, found("", key));
  }
  void TearDown() override { mwp::_mwpSetTimeSource(nullptr); }

  // Opens key with the cache in partition (null: without the cache) and
  // returns its data, or "(failed)".
  std::string open(const char* key, const char* partition = "site", int seconds = 60) {
    const mwp::MwpHandle owner = mwp::mwpCreateHandle();
    mwp::NodeHandle* h = owner.get();
    if (partition != nullptr) h->metadataCache = {&cache, partition, 1 << 20, seconds};
    if (mwp::mwpOpenKey(h, key, mwp::mwpModeRead) != 0) return "(failed)";
    std::string data;
    char piece[64];
    for (int n; (n = mwp::mwpReadKey(h, piece, sizeof piece)) > 0;) data.append(piece, n);
    mwp::mwpCloseKey(h);
    return data;
  }

  murk_test::NodePeer node;
  mwp::MwpMetadataCache cache;
};

TEST_F(CachedWalk, ASitesFurtherDocumentsCostOneNodeRequestEach) {
  struct Case {
    const char* partition;  // null: no cache
    Asked second;           // what the second document asks
  };
  const Case cases[] = {
      {"site", Asked{"CHK@a"}},
      {nullptr, Asked{"KSK@site", "CHK@a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partition != nullptr ? "cache" : "no cache");
    cache.clear();
    node.clear_asked();
    EXPECT_EQ("CHK@index", open("KSK@site//index.html", c.partition));
    EXPECT_EQ((Asked{"KSK@site", "CHK@index"}), node.take_asked());
    EXPECT_EQ("CHK@a", open("KSK@site//a.png", c.partition));
    EXPECT_EQ(c.second, node.take_asked());
  }
  // Another site's walk into the same manifest finds nothing of this one's.
  EXPECT_EQ("CHK@b", open("KSK@site//b.png", "other"));
  EXPECT_EQ((Asked{"KSK@site", "CHK@b"}), node.take_asked());
}

TEST_F(CachedWalk, AChangingKeysMetadataIsAskedAgainOnceItsTimeIsUp) {
  for (const char* key : {"KSK@site", "SSK@pub/site", "CHK@site"}) {
    SCOPED_TRACE(key);
    const std::string base = key;
    EXPECT_EQ("CHK@a", open((base + "//a.png").c_str(), "site", 1));
    node.clear_asked();
    EXPECT_EQ("CHK@b", open((base + "//b.png").c_str(), "site", 1));
    EXPECT_EQ((Asked{"CHK@b"}), node.take_asked());
    clock_now += 1;
    EXPECT_EQ("CHK@b", open((base + "//b.png").c_str(), "site", 1));
    // CHK metadata cannot change.
    const Asked again = base == "CHK@site" ? Asked{"CHK@b"} : Asked{base, "CHK@b"};
    EXPECT_EQ(again, node.take_asked());
  }
  // 0 seconds: a KSK's metadata is not kept at all.
  cache.clear();
  open("KSK@site//a.png", "site", 0);
  node.clear_asked();
  open("KSK@site//a.png", "site", 0);
  EXPECT_EQ((Asked{"KSK@site", "CHK@a"}), node.take_asked());
}

TEST_F(CachedWalk, AKeyTheNodeLacksIsAskedEveryTime) {
  node.set_reply("KSK@later", "DataNotFound\nEndMessage\n");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ("(failed)", open("KSK@later//a.png"));
    EXPECT_EQ((Asked{"KSK@later"}), node.take_asked());
  }
  // Once it is inserted, it is found.
  node.set_reply("KSK@later", found(manifest(site_manifest), ""));
  EXPECT_EQ("CHK@a", open("KSK@later//a.png"));
}

TEST_F(CachedWalk, ADateBasedRedirectNamesTheEditionOfNowAtEveryOpen) {
  const mwp::MwpDateRedirect daily{"KSK@daily", 0, 86400};
  node.set_reply("KSK@dated", found(manifest("Document\nDateRedirect.Target=KSK@daily\n"), ""));
  const long long today = mwp::mwpEditionStart(daily, clock_now.load());
  const std::string edition = mwp::mwpEditionKey(daily, today);
  const std::string tomorrow = mwp::mwpEditionKey(daily, today + 86400);
  node.set_reply(edition, found(manifest(site_manifest), ""));
  node.set_reply(tomorrow, found(manifest("Document\nName=a.png\nRedirect.Target=CHK@b\n"), ""));

  EXPECT_EQ("CHK@a", open("KSK@dated//a.png", "site", 1000000));
  node.clear_asked();
  EXPECT_EQ("CHK@a", open("KSK@dated//a.png", "site", 1000000));
  EXPECT_EQ((Asked{"CHK@a"}), node.take_asked());
  clock_now += 86400;
  // The redirect document is still kept; the edition it names is a new one.
  EXPECT_EQ("CHK@b", open("KSK@dated//a.png", "site", 1000000));
  EXPECT_EQ((Asked{tomorrow, "CHK@b"}), node.take_asked());
}

TEST_F(CachedWalk, AMissingEditionIsNeverKeptSoTheFallbackFindsItOnceInserted) {
  const mwp::MwpDateRedirect daily{"KSK@news", 0, 86400};
  node.set_reply("KSK@dated", found(manifest("Document\nDateRedirect.Target=KSK@news\n"), ""));
  const long long today = mwp::mwpEditionStart(daily, clock_now.load());
  const std::string now_edition = mwp::mwpEditionKey(daily, today);
  const std::string yesterday = mwp::mwpEditionKey(daily, today - 86400);
  node.set_reply(now_edition, "DataNotFound\nEndMessage\n");
  node.set_reply(yesterday, found(manifest("Document\nName=a.png\nRedirect.Target=CHK@b\n"), ""));
  const auto open_fallback = [&] {
    const mwp::MwpHandle owner = mwp::mwpCreateHandle();
    owner->metadataCache = {&cache, "site", 1 << 20, 1000000};
    owner->editionFallback = 2;
    if (mwp::mwpOpenKey(owner.get(), "KSK@dated//a.png", mwp::mwpModeRead) != 0) return false;
    mwp::mwpCloseKey(owner.get());
    return true;
  };
  ASSERT_TRUE(open_fallback());
  node.clear_asked();
  ASSERT_TRUE(open_fallback());
  // Today's edition is asked again; yesterday's manifest came from the cache.
  EXPECT_EQ((Asked{now_edition, "CHK@b"}), node.take_asked());
  node.set_reply(now_edition, found(manifest(site_manifest), ""));
  ASSERT_TRUE(open_fallback());
  EXPECT_EQ((Asked{now_edition, "CHK@a"}), node.take_asked());
}

}  // namespace
