// The host form of site roots (every way a key is written, case-blind hosts,
// the longest root that fits and the digest form past it, hosts that must not
// parse) and the site-origin table (its bound, its file across a restart).
#include "gateway/site_origin.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gateway/site_origin_table.h"
#include "tests/support/process.h"

namespace {

// Shifts only ASCII 'a' to 'z', so digits, dots and hyphens stay as they are: "ab-2.c" gives
// "AB-2.C". A host's upper-case form therefore has the same length and the same labels.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Splits at each dot and keeps empty labels, so "a..b" gives "a", "" and "b", and text without a
// dot gives one label. The result is never empty.
std::vector<std::string> labels_of(const std::string& host) {
  std::vector<std::string> labels;
  size_t start = 0;
  // The loop has no end condition because the text after the last dot must be stored before
  // leaving. For "ab.c" the first dot is at 2 and gives "ab"; the next search from 3 finds none,
  // and substr cuts the huge count down to the remaining "c".
  for (size_t dot = host.find('.'); ; dot = host.find('.', start)) {
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels;
}

TEST(SiteKey, EveryKeyFormGivesItsCanonicalRootAndTheRest) {
  struct Case {
    const char* key;
    const char* root;
    const char* rest;
    // Tells a key ending in "//" from one without it, as both have an empty rest:
    // "murkway:KSK@site//" gives true, "CHK@xyz,abc" gives false.
    bool has_path;
  };
  // The first "//" ends the root and later ones belong to the rest, so "site//a//b" splits into
  // "KSK@site" and "a//b". Single slashes stay in the root, a key without a type becomes a KSK,
  // and a leading "murkway:" or "MSK@" is dropped.
  const Case cases[] = {
      {"KSK@site//page.html", "KSK@site", "page.html", true},
      {"murkway:KSK@site//", "KSK@site", "", true},
      {"site//a//b", "KSK@site", "a//b", true},
      {"gloamer/mysite//", "KSK@gloamer/mysite", "", true},
      {"murkway:MSK@SSK@abc/site//index.html", "SSK@abc/site", "index.html", true},
      {"SSK@abc/site/sub//x", "SSK@abc/site/sub", "x", true},
      {"CHK@xyz,abc", "CHK@xyz,abc", "", false},
      {"MSK@KSK@a//b", "KSK@a", "b", true},
      {"gpl.txt", "KSK@gpl.txt", "", false},
      {"KSK@Site", "KSK@Site", "", false},  // case is the key's own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::optional<site_address> address = split_site_key(c.key);
    // Must be an ASSERT: the next lines dereference the optional.
    ASSERT_TRUE(address);
    EXPECT_EQ(c.root, address->root);
    EXPECT_EQ(c.rest, address->rest);
    EXPECT_EQ(c.has_path, address->has_path);
  }
  // Most of these leave no name once prefix and type are taken off. The last has a newline within
  // the root, which could not be kept in the table's file, where each entry is one line.
  for (const char* bad : {"", "//x", "KSK@", "KSK@//x", "murkway:", "SSK@", "KSK@a\nb//"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(split_site_key(bad));
  }
}

TEST(SiteHost, RootsGoThereAndBackInEitherCase) {
  // The roots cover what a host name cannot carry directly: upper case that matters, commas,
  // slashes, a blank, a percent sign and bytes outside ASCII.
  const char* roots[] = {"KSK@site", "KSK@Site", "CHK@xyz,abc~-_", "SSK@abc/site",
                         "KSK@gloamer/mysite", "KSK@a b%c\xc3\xa9"};
  for (const char* root : roots) {
    SCOPED_TRACE(root);
    const std::string host = site_host_of(root);
    EXPECT_FALSE(is_digest_form(host));
    const std::vector<std::string> labels = labels_of(host);
    // At least one data label, the digest and "invalid". This also guards the index of the last
    // label but one below.
    ASSERT_GE(labels.size(), 3u);
    EXPECT_EQ("invalid", labels.back());
    EXPECT_EQ(site_digest(root), labels[labels.size() - 2]);
    for (const std::string& label : labels) EXPECT_LE(label.size(), site_label_limit);
    for (const std::string& form : {host, upper(host)}) {
      const std::optional<site_host> parsed = parse_site_host(form);
      ASSERT_TRUE(parsed) << form;
      // The root must come back byte for byte even from the upper-case host, so the case of
      // "KSK@Site" cannot depend on the case of the host's letters.
      EXPECT_EQ(root, parsed->root);
      EXPECT_EQ(site_digest(root), parsed->digest);
    }
  }
  // Roots sharing a prefix share no parent below "invalid": that label is a
  // cookie domain for every host under it.
  const std::string a = site_host_of("SSK@samekey/site-one");
  const std::string b = site_host_of("SSK@samekey/site-two");
  EXPECT_NE(labels_of(a)[labels_of(a).size() - 2], labels_of(b)[labels_of(b).size() - 2]);
  EXPECT_NE(site_host_of("KSK@site"), site_host_of("KSK@Site"));
}

TEST(SiteHost, TheDemoSitesHostIsTheOneThePagesLinkTo) {
  // conf/gateway.html and bookmarks name it: the form must not change.
  EXPECT_EQ("jnjuwqdnovzgwz3borss2zdfnvxq.s7lnsbtrm5nwilj2dqylevhlx5.invalid",
            site_host_of("KSK@murkgate-demo"));
  EXPECT_NE(std::string::npos,
            murk_test::read_file(murk_test::source_dir() + "/conf/gateway.html")
                .find("http://" + site_host_of("KSK@murkgate-demo") + "/"));
}

TEST(SiteHost, TheLongestRootFitsAndOnePastItTakesTheDigestForm) {
  // Each round tries one 'r' more than is known to fit, so at the end `longest` still has a full
  // host and `longest + 1` is the first to take the digest form.
  size_t longest = 0;
  while (!is_digest_form(site_host_of("KSK@" + std::string(longest + 1, 'r')))) ++longest;
  const std::string fits = "KSK@" + std::string(longest, 'r');
  const std::string host = site_host_of(fits);
  EXPECT_LE(host.size(), site_host_limit);
  EXPECT_GT(host.size(), site_host_limit - 10);  // the limit, not another bound
  ASSERT_TRUE(parse_site_host(host));
  EXPECT_EQ(fits, parse_site_host(host)->root);

  const std::string past = fits + "r";
  const std::string digest_host = site_host_of(past);
  EXPECT_EQ(site_digest(past) + ".invalid", digest_host);
  const std::optional<site_host> parsed = parse_site_host(upper(digest_host));
  ASSERT_TRUE(parsed);
  // A digest host carries no root, so parsing succeeds with an empty one and the caller must look
  // the digest up.
  EXPECT_EQ("", parsed->root);
  EXPECT_EQ(site_digest(past), parsed->digest);
}

TEST(SiteHost, HostsNotMadeByTheCodecDoNotParse) {
  const std::string host = site_host_of("KSK@site");
  const std::string digest = site_digest("KSK@site");
  const std::string data = host.substr(0, host.find('.'));
  std::string wrong_digest = host;
  // The digest starts one past the dot that follows the data. Choosing between 'a' and 'b' makes
  // sure the character really changes.
  wrong_digest[data.size() + 1] = wrong_digest[data.size() + 1] == 'a' ? 'b' : 'a';
  std::string other_data = host;
  // Now the data changes and the digest stays: the two must agree, whichever of them was altered.
  other_data[0] = other_data[0] == 'a' ? 'b' : 'a';
  // Made by the codec itself, but from a root that still has its prefix. Parsing must refuse it,
  // or one site would have two hosts.
  const std::string murkway_root = site_host_of("murkway:KSK@site");  // not canonical
  const std::string long_host = site_host_of("KSK@" + std::string(100, 'r'));
  // The tail cut off is 35 characters: a dot, the 26 of the digest and the 8 of ".invalid".
  const std::string long_data = long_host.substr(0, long_host.size() - 35);
  // The first data label is 63 characters with its dot at index 63. This moves the dot one place
  // left and keeps every other character in order, so only the split differs.
  const std::string resplit = long_data.substr(0, 62) + "." + long_data.substr(62, 1) +
                              long_data.substr(64) + long_host.substr(long_data.size());
  // The runs of 25 and 27 letters lie on either side of the digest's 26. The last case is 219 + 35
  // = 254 characters long, with all its data in one label.
  const std::string cases[] = {
      "murk", "x.invalid", "invalid", ".invalid", "aaaa.invalid",
      std::string(25, 'a') + ".invalid", std::string(27, 'a') + ".invalid",
      std::string(25, 'a') + "1.invalid",  // not a base32 digit
      wrong_digest, other_data, murkway_root, resplit,
      "." + digest + ".invalid", data + ".." + digest + ".invalid",
      host + ".murkdns", host + ".", "www." + host, data + "." + digest + ".murk",
      std::string(254 - 35, 'a') + "." + digest + ".invalid",
  };
  for (const std::string& bad : cases) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_site_host(bad));
  }
  // The control for `resplit`: the same host with its dots in place is accepted.
  EXPECT_TRUE(parse_site_host(long_host));
}

TEST(SiteKey, OnlyTypedKeysNameAKeyOnASiteHost) {
  // The type must be written out, in upper case, at the start or after "murkway:". "gloamer/x//"
  // is a key to split_site_key, but on a site's host it has to remain a document's path.
  for (const char* key : {"KSK@x", "SSK@a/b", "CHK@c", "MSK@SSK@a/b", "murkway:KSK@x"}) {
    EXPECT_TRUE(names_a_key(key)) << key;
  }
  for (const char* path : {"", "page.html", "ksk@x", "gloamer/x//", "a/KSK@x"}) {
    EXPECT_FALSE(names_a_key(path)) << path;
  }
}

// Returns an empty list when the folder cannot be opened. The names come in no particular order.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* open = opendir(dir.c_str());
  if (open == nullptr) return names;
  while (const dirent* entry = readdir(open)) {
    // Copied at once, as the next readdir may overwrite the entry.
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(open);
  return names;
}

TEST(SiteOriginTable, DropsTheEntryUsedLongestAgo) {
  site_origin_table table(2);
  table.use_file("");
  table.remember("a", "KSK@a");
  table.remember("b", "KSK@b");
  EXPECT_EQ("KSK@a", table.find("a"));  // a is now the newest
  // The order, newest first, is a, b before this call and c, a, b after it, so with room for two
  // it is b that goes.
  table.remember("c", "KSK@c");
  EXPECT_EQ(2u, table.size());
  EXPECT_FALSE(table.find("b"));
  EXPECT_EQ("KSK@a", table.find("a"));
  EXPECT_EQ("KSK@c", table.find("c"));
}

TEST(SiteOriginTable, EntriesSurviveARestartInTheirFile) {
  murk_test::TempDir dir;
  const std::string path = dir.file("data/murkgate/site-origins");  // folders made
  // Roots this long get the digest form, so without the table their hosts could not be turned back
  // into a key.
  const std::string one = "SSK@" + std::string(200, 'k') + "/one";
  const std::string two = "SSK@" + std::string(200, 'k') + "/two";
  {
    site_origin_table table;
    table.use_file(path);
    table.remember(site_digest(one), one);
    table.remember(site_digest(two), two);
    EXPECT_EQ(one, table.find(site_digest(one)));
    table.flush();  // a lookup's reorder may wait for the next write
  }
  // A line that is not this program's own is skipped: a digest that is not
  // its root's.
  std::string text = murk_test::read_file(path);
  // The first added line has a real digest with another root, the second has no blank to separate
  // the two fields.
  text += site_digest(one) + " KSK@forged\nno-blank\n";
  murk_test::write_file(path, text);

  site_origin_table restarted(1);
  restarted.use_file(path);
  EXPECT_EQ(1u, restarted.size());  // the bound holds for the file too
  // `two` was remembered last, but the lookup of `one` before the flush moved it to the front, so
  // it is `one` that a table of a single entry keeps.
  EXPECT_EQ(one, restarted.find(site_digest(one)));  // newest first
  EXPECT_FALSE(restarted.find(site_digest(two)));
  // Written whole and renamed: nothing half-written is left beside it.
  for (const std::string& name : files_in(dir.file("data/murkgate"))) {
    EXPECT_EQ(std::string::npos, name.find(".new.")) << name;
  }
}

// The roots in the file, newest first.
std::vector<std::string> roots_in(const std::string& path) {
  std::vector<std::string> roots;
  const std::string text = murk_test::read_file(path);
  size_t start = text.find('\n') + 1;  // past the comment
  // Reads only lines that end in a newline; text after the last one is ignored.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    // Cuts at the first blank, after the digest, so a root with blanks of its own stays whole.
    roots.push_back(line.substr(line.find(' ') + 1));
  }
  return roots;
}

TEST(SiteOriginTable, NewEntriesAreWrittenAtOnceAndReordersWait) {
  murk_test::TempDir dir;
  const std::string path = dir.file("t");
  const std::string a = "SSK@" + std::string(200, 'k') + "/a";
  const std::string b = "SSK@" + std::string(200, 'k') + "/b";
  const std::string c = "SSK@" + std::string(200, 'k') + "/c";
  // With an hour's wait no held-back reorder falls due during the test, so the file changes only
  // on a new entry or a flush.
  site_origin_table table(site_origin_table_limit, std::chrono::hours(1));
  table.use_file(path);
  table.remember(site_digest(a), a);
  table.remember(site_digest(b), b);
  using roots = std::vector<std::string>;
  EXPECT_EQ((roots{b, a}), roots_in(path));
  // Lookups and a second visit only reorder: the file waits.
  EXPECT_EQ(a, table.find(site_digest(a)));
  table.remember(site_digest(b), b);
  // In memory the order went from b, a to a, b, then b, a, and now a, b again, while the file
  // still has b, a.
  table.remember(site_digest(a), a);
  EXPECT_EQ((roots{b, a}), roots_in(path));
  // A new entry is written at once, with the order held back.
  table.remember(site_digest(c), c);
  EXPECT_EQ((roots{c, a, b}), roots_in(path));
  // In memory this gives b, c, a, which the file shows only after the flush.
  EXPECT_EQ(b, table.find(site_digest(b)));
  EXPECT_EQ((roots{c, a, b}), roots_in(path));
  table.flush();
  EXPECT_EQ((roots{b, c, a}), roots_in(path));
}

TEST(SiteOriginTable, ThreadsWritingAtOnceLeaveTheLatestFile) {
  murk_test::TempDir dir;
  const std::string path = dir.file("t");
  // No wait for reorders, so lookups too can cause writes while other threads add entries.
  site_origin_table table(site_origin_table_limit, std::chrono::seconds(0));
  table.use_file(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop goes on changing it; the table is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&table, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string root =
            "SSK@" + std::string(200, 'k') + "/" + std::to_string(t) + "-" + std::to_string(i);
        table.remember(site_digest(root), root);
        table.find(site_digest(root));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  table.flush();
  site_origin_table restarted;
  restarted.use_file(path);
  // Four threads with 25 distinct roots each: an older snapshot written over a newer one would
  // leave fewer than 100.
  EXPECT_EQ(100u, restarted.size());
  const std::string last = "SSK@" + std::string(200, 'k') + "/0-24";
  // Moves an entry of the first table to the front after the threads are done, to show that a
  // later flush still replaces the file.
  table.find(site_digest(last));
  table.flush();
  EXPECT_EQ(last, roots_in(path).front());
}

TEST(SiteOriginTable, TheDataFolderIsTheUsersOwn) {
  const char* saved_data = std::getenv("XDG_DATA_HOME");
  // Copied before the environment is changed, since setenv and unsetenv may invalidate the pointer
  // from getenv. Afterwards `saved_data` serves only to tell whether the variable was set.
  const std::string saved = saved_data != nullptr ? saved_data : "";
  const std::string saved_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "/d", 1);
  EXPECT_EQ("/d/murkgate/t", expand_data_path("$XDG_DATA_HOME/murkgate/t"));
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/h", 1);
  // With XDG_DATA_HOME unset, the variable in the path stands for .local/share below HOME.
  EXPECT_EQ("/h/.local/share/murkgate/t", expand_data_path("$XDG_DATA_HOME/murkgate/t"));
  EXPECT_EQ("/abs/t", expand_data_path("/abs/t"));
  // The environment belongs to the whole process, so later tests would otherwise see "/h" as the
  // home folder.
  if (saved_data != nullptr) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
