// Rule-file loading: the loader table, the block, cookie and trust line
// formats and listings, reloading on a changed modification time, a request
// keeping the versions it took while newer ones come into force, the release
// of a superseded version with its last user, and the index that must find
// exactly the rule a walk of the whole list finds.
#include "filters/loaders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filters/filters.h"
#include "request/log.h"
#include "request/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/settings_change.h"
#include "tests/support/process.h"

namespace {

int loader_calls = 0;
int good_loader() {
  ++loader_calls;
  return 0;
}
int bad_loader() {
  ++loader_calls;
  return -1;
}

TEST(RunLoaders, RunsAllAndOrsTheResultsUpToEightSlots) {
  EXPECT_EQ(0, run_loaders());
  register_loader(bad_loader);
  for (int i = 0; i < 9; ++i) register_loader(good_loader);
  loader_calls = 0;
  EXPECT_EQ(-1, run_loaders());
  EXPECT_EQ(8, loader_calls);
}

TEST(CleanRuleLine, CutsCommentsAndLineEndsAndDropsEveryBlank) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  ads . shop . test / img  # comment\n", "ads.shop.test/img"},
      {"a\rb#c\n", "a"},
      {"\t~ x.test \v\f\r\n", "~x.test"},
      {"# only\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string line = c.in;
    clean_rule_line(line.data());
    EXPECT_STREQ(c.out, line.c_str());
  }
}

// Sets a file's modification time to whole seconds.
void set_mtime(const std::string& path, time_t seconds) {
  const timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(0, utimes(path.c_str(), times));
}

// Every file of a test gets a modification time of its own, so that a test
// never takes another test's version for its file's.
void write_rule_file(const std::string& path, const std::string& text) {
  static time_t next_mtime = 1200000000;
  murk_test::write_file(path, text);
  set_mtime(path, next_mtime++);
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    murk_test::change_relay_settings([&](relay_settings& s) {
      s.block_file_path = dir_.file("block");
      s.cookie_file_path = dir_.file("cookie");
      s.trust_file_path = dir_.file("trust");
    });
  }
  std::string log() { return log_.text(); }
  murk_test::CapturedLogStream log_;
  murk_test::TempDir dir_;
};

TEST_F(LoaderTest, BlockLinesPrefixesAndListing) {
  const std::string text =
      "# ads\n"
      "  ads . shop . test / img  # comment\n"
      "~\n"
      "~~x.test\n"
      "<a&b>\n"
      "\n";
  write_rule_file(*current_relay_settings()->block_file_path, text);
  ASSERT_EQ(0, load_block_rules());
  const rule_file_ptr<block_rules> version = current_rule_files()->block_file;
  ASSERT_NE(nullptr, version);
  const block_rules* rules = &version->contents;
  ASSERT_EQ(3u, rules->rules.size());
  EXPECT_EQ("ads.shop.test/img", rules->rules[0].pattern.spec);
  EXPECT_EQ(1, rules->rules[0].reject);
  EXPECT_EQ("~x.test", rules->rules[1].pattern.spec);
  EXPECT_EQ(0, rules->rules[1].reject);
  EXPECT_EQ("<a&b>", rules->rules[2].pattern.spec);
  ASSERT_TRUE(version->listing);
  EXPECT_EQ("<h2>The file `" + *current_relay_settings()->block_file_path +
                "' contains the following patterns</h2>\n<pre># ads\n<br>"
                "  ads . shop . test / img  # comment\n<br>~\n<br>~~x.test\n<br>"
                "&lt;a&amp;b&gt;\n<br>\n<br></pre>",
            *version->listing);
}

TEST_F(LoaderTest, CookieAndTrustPrefixes) {
  write_rule_file(*current_relay_settings()->cookie_file_path, "a.test\n<b.test\n>c.test\n~d.test\n<\n>\n");
  write_rule_file(*current_relay_settings()->trust_file_path, "a.test\n~b.test\n+c.test\n+~d.test\n+\n");
  ASSERT_EQ(0, load_cookie_rules());
  ASSERT_EQ(0, load_trust_rules());
  connection_state csp;
  csp.rules = current_rule_files();
  const cookie_rules* cookies = cookie_rules_of(&csp);
  ASSERT_EQ(4u, cookies->rules.size());
  const int expected[4][2] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cookies->rules[i].pattern.spec);
    EXPECT_EQ(expected[i][0], cookies->rules[i].may_send_cookies);
    EXPECT_EQ(expected[i][1], cookies->rules[i].may_accept_cookies);
  }
  const trust_rules* trust = trust_rules_of(&csp);
  ASSERT_EQ(4u, trust->rules.size());
  EXPECT_EQ(1, trust->rules[0].reject);
  EXPECT_EQ(0, trust->rules[1].reject);
  EXPECT_EQ(0, trust->rules[2].reject);
  EXPECT_EQ("~d.test", trust->rules[3].pattern.spec);
  ASSERT_EQ(2u, trust->trusted_referrers.size());
  EXPECT_EQ("c.test", trust->trusted_referrers[0]->pattern.spec);
  EXPECT_EQ("~d.test", trust->trusted_referrers[1]->pattern.spec);
}

TEST_F(LoaderTest, MoreThan63ReferrersKeepTheRestAsTrustedSites) {
  std::string text;
  for (int i = 0; i < 70; ++i) text += "+r" + std::to_string(i) + ".test\n";
  write_rule_file(*current_relay_settings()->trust_file_path, text);
  ASSERT_EQ(0, load_trust_rules());
  const trust_rules* trust = &current_rule_files()->trust_file->contents;
  EXPECT_EQ(70u, trust->rules.size());
  ASSERT_EQ(63u, trust->trusted_referrers.size());
  EXPECT_EQ("r62.test", trust->trusted_referrers.back()->pattern.spec);
  EXPECT_EQ(0, trust->rules[69].reject);
  EXPECT_NE(std::string::npos, log().find("more than 63 \"+\" lines"));
}

// The block file's answer for a URL: "blocked", or "passes".
std::string block_answer(connection_state* csp, const std::string& url) {
  parsed_request request;
  parse_request_line(("GET " + url + " HTTP/1.0").c_str(), &request);
  return blocked_url_response(&request, csp) ? "blocked" : "passes";
}

TEST_F(LoaderTest, ReloadsOnlyWhenTheFileChanged) {
  murk_test::write_file(*current_relay_settings()->block_file_path, "one.test\n");
  set_mtime(*current_relay_settings()->block_file_path, 1000000000);
  ASSERT_EQ(0, load_block_rules());
  const rule_file_ptr<block_rules> old_version = current_rule_files()->block_file;

  // The same time and size: taken for the same file, not read again.
  murk_test::write_file(*current_relay_settings()->block_file_path, "two.test\n");
  set_mtime(*current_relay_settings()->block_file_path, 1000000000);
  ASSERT_EQ(0, load_block_rules());
  EXPECT_EQ(old_version, current_rule_files()->block_file);

  // Changed again within the same second: read again, or the change would
  // wait for the next one.
  const timespec later[2] = {{1000000000, 5000}, {1000000000, 5000}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, current_relay_settings()->block_file_path->c_str(), later, 0));
  ASSERT_EQ(0, load_block_rules());
  ASSERT_NE(old_version, current_rule_files()->block_file);
  EXPECT_EQ("two.test", current_rule_files()->block_file->contents.rules[0].pattern.spec);

  // Another file of the same state (a configuration naming another path)
  // is another file all the same.
  const std::string other = dir_.file("other");
  murk_test::write_file(other, "six.test\n");
  ASSERT_EQ(0, utimensat(AT_FDCWD, other.c_str(), later, 0));
  murk_test::change_relay_settings([&](relay_settings& s) { s.block_file_path = other; });
  ASSERT_EQ(0, load_block_rules());
  EXPECT_EQ("six.test", current_rule_files()->block_file->contents.rules[0].pattern.spec);
}

// A request keeps the versions it took as its line arrived: a block file
// replaced meanwhile (and the set in force with it) changes nothing for it,
// while a request that starts afterwards gets the new one. The old version
// goes with the last request that holds it, the current one never.
TEST_F(LoaderTest, ARequestKeepsItsVersionAndTheLastUserFreesIt) {
  write_rule_file(*current_relay_settings()->cookie_file_path, "a.test\n");
  write_rule_file(*current_relay_settings()->block_file_path, "one.test\n");
  ASSERT_EQ(0, load_cookie_rules());
  ASSERT_EQ(0, load_block_rules());
  auto first = std::make_unique<connection_state>();
  first->rules = current_rule_files();
  auto second = std::make_unique<connection_state>();
  second->rules = current_rule_files();
  const std::weak_ptr<const rule_file<block_rules>> old_version = first->rules->block_file;
  const std::weak_ptr<const rule_file<cookie_rules>> cookies = first->rules->cookie_file;

  write_rule_file(dir_.file("block.new"), "two.test\n");
  ASSERT_EQ(0, std::rename(dir_.file("block.new").c_str(), current_relay_settings()->block_file_path->c_str()));
  ASSERT_EQ(0, load_block_rules());
  connection_state later;
  later.rules = current_rule_files();

  EXPECT_EQ("blocked", block_answer(first.get(), "http://one.test/"));
  EXPECT_EQ("passes", block_answer(first.get(), "http://two.test/"));
  EXPECT_EQ("passes", block_answer(&later, "http://one.test/"));
  EXPECT_EQ("blocked", block_answer(&later, "http://two.test/"));
  // The unchanged kind is shared by the old set and the new one.
  EXPECT_EQ(cookies.lock(), later.rules->cookie_file);

  first.reset();
  EXPECT_FALSE(old_version.expired());  // the second request still runs
  ASSERT_TRUE(old_version.lock()->listing);
  EXPECT_EQ("blocked", block_answer(second.get(), "http://one.test/"));
  second.reset();
  EXPECT_TRUE(old_version.expired());
  EXPECT_FALSE(cookies.expired());
  EXPECT_EQ("blocked", block_answer(&later, "http://two.test/"));
}

// The set in force is read by connection threads while the accept thread
// installs new versions: every request sees a whole set whose versions stay
// alive while it holds them (run under ThreadSanitizer too).
TEST_F(LoaderTest, RequestsTakeTheSetWhileItIsReplaced) {
  write_rule_file(*current_relay_settings()->block_file_path, "v0.test\n");
  ASSERT_EQ(0, load_block_rules());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&done] {
      while (!done.load()) {
        connection_state csp;
        csp.rules = current_rule_files();
        const block_rules* rules = block_rules_of(&csp);
        ASSERT_NE(nullptr, rules);
        ASSERT_EQ(1u, rules->rules.size());
        ASSERT_EQ("blocked", block_answer(&csp, "http://" + rules->rules[0].pattern.spec + "/"));
      }
    });
  }
  for (int i = 1; i <= 200; ++i) {
    std::string line = "v";
    line += std::to_string(i);
    line += ".test\n";
    write_rule_file(*current_relay_settings()->block_file_path, line);
    ASSERT_EQ(0, load_block_rules());
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ("v200.test", current_rule_files()->block_file->contents.rules[0].pattern.spec);
}

// Editors save by writing a new file and renaming it over the old one, and
// a rule file may be a link whose target is swapped: both are seen by the
// next load, however the file is watched.
TEST_F(LoaderTest, ReplacedFilesAndRetargetedLinksAreReadAgain) {
  const auto first_block = [] {
    return current_rule_files()->block_file->contents.rules[0].pattern.spec;
  };
  write_rule_file(*current_relay_settings()->block_file_path, "one.test\n");
  ASSERT_EQ(0, load_block_rules());
  write_rule_file(dir_.file("block.new"), "two.test\n");
  ASSERT_EQ(0, std::rename(dir_.file("block.new").c_str(), current_relay_settings()->block_file_path->c_str()));
  ASSERT_EQ(0, load_block_rules());
  EXPECT_EQ("two.test", first_block());
  // Changed in place after the rename: the new file is watched too.
  write_rule_file(*current_relay_settings()->block_file_path, "three.test\n");
  ASSERT_EQ(0, load_block_rules());
  EXPECT_EQ("three.test", first_block());

  const murk_test::TempDir elsewhere;
  write_rule_file(elsewhere.file("a"), "a.test\n");
  write_rule_file(elsewhere.file("b"), "b.test\n");
  murk_test::change_relay_settings([&](relay_settings& s) { s.cookie_file_path = dir_.file("cookie-link"); });
  ASSERT_EQ(0, symlink(elsewhere.file("a").c_str(), current_relay_settings()->cookie_file_path->c_str()));
  const auto first_cookie = [] {
    return current_rule_files()->cookie_file->contents.rules[0].pattern.spec;
  };
  ASSERT_EQ(0, load_cookie_rules());
  EXPECT_EQ("a.test", first_cookie());
  // Swapped where no watch on the rule file's folder could see it.
  ASSERT_EQ(0, std::rename(elsewhere.file("b").c_str(), elsewhere.file("a").c_str()));
  ASSERT_EQ(0, load_cookie_rules());
  EXPECT_EQ("b.test", first_cookie());
}

// A failed load (at start-up, or a reload, after which the relay exits)
// says why and leaves the set in force as it was.
TEST_F(LoaderTest, MissingOrUnreadableFileFailsWithItsMessage) {
  const std::shared_ptr<const rule_files> before = current_rule_files();
  EXPECT_EQ(-1, load_block_rules());
  EXPECT_EQ("murkgate: can't load blockfile '" + *current_relay_settings()->block_file_path +
                "': No such file or directory\n",
            log());
  // A folder opens but cannot be read.
  murk_test::change_relay_settings([&](relay_settings& s) { s.cookie_file_path = dir_.path(); });
  set_mtime(dir_.path(), 1100000000);
  EXPECT_EQ(-1, load_cookie_rules());
  EXPECT_NE(std::string::npos,
            log().find("murkgate: can't load cookiefile '" + dir_.path() +
                       "': Is a directory\n"));
  murk_test::change_relay_settings([&](relay_settings& s) { s.trust_file_path = ""; });
  EXPECT_EQ(-1, load_trust_rules());
  EXPECT_NE(std::string::npos, log().find("murkgate: can't load trustfile '': "));
  EXPECT_EQ(before, current_rule_files());
}

TEST_F(LoaderTest, LongLinesArriveInPiecesAndAnyBytesAreSafe) {
  std::string text = std::string(600, 'a') + "\n";
  for (int c = 1; c < 256; ++c) text += static_cast<char>(c);
  text += "\n";
  write_rule_file(*current_relay_settings()->block_file_path, text);
  ASSERT_EQ(0, load_block_rules());
  const rule_file_ptr<block_rules> version = current_rule_files()->block_file;
  const block_rules* rules = &version->contents;
  ASSERT_GE(rules->rules.size(), 3u);
  EXPECT_EQ(std::string(511, 'a'), rules->rules[0].pattern.spec);
  EXPECT_EQ(std::string(89, 'a'), rules->rules[1].pattern.spec);
}

// Later lines win; the index by last domain part must pick exactly the rule
// that walking the list nearest-the-end first picks, stars and all.
TEST_F(LoaderTest, IndexFindsTheSameRuleAsAWalkOfTheList) {
  const std::vector<std::string> parts = {"a", "b", "ad", "ads", "test", "x"};
  const std::vector<std::string> tops = {"test", "x", "*", "t*", "ad*"};
  std::mt19937 random(11);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[random() % from.size()];
  };
  std::string text;
  for (int i = 0; i < 400; ++i) {
    std::string line = (random() % 4 == 0) ? "~" : "";
    const int count = static_cast<int>(random() % 4);
    for (int k = 0; k < count; ++k) line += pick(parts) + ".";
    if (count > 0 || random() % 2 == 0) line += pick(tops);
    if (random() % 3 == 0) line += ":" + std::to_string(80 + random() % 2);
    if (random() % 3 == 0) line += "/" + pick(parts);
    text += line + "\n";
  }
  write_rule_file(*current_relay_settings()->block_file_path, text);
  ASSERT_EQ(0, load_block_rules());
  const rule_file_ptr<block_rules> version = current_rule_files()->block_file;
  const block_rules* rules = &version->contents;
  for (int i = 0; i < 2000; ++i) {
    std::string host;
    const int count = 1 + static_cast<int>(random() % 3);
    for (int k = 0; k < count; ++k) host += (k ? "." : "") + pick(parts);
    if (random() % 2 == 0) host += "." + pick({"test", "x", "tx"});
    const std::string line = "GET http://" + host + ":" + std::to_string(80 + random() % 2) +
                             "/" + pick(parts) + " HTTP/1.0";
    parsed_request request;
    parse_request_line(line.c_str(), &request);
    ASSERT_TRUE(request.request_line);
    const url_pattern split = split_domain(request.host->c_str());
    const block_rule* walked = nullptr;
    for (auto it = rules->rules.rbegin(); it != rules->rules.rend(); ++it) {
      if (url_pattern_matches(it->pattern, request, split)) {
        walked = &*it;
        break;
      }
    }
    SCOPED_TRACE(line);
    EXPECT_EQ(walked, rules->find(request, split));
  }
}

}  // namespace
