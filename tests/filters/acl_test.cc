// The access control list: its address fields, the lines that fail a load,
// and the evaluation in which the matching line nearest the end of the file
// decides and no match refuses.
#include "filters/acl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "filters/loaders.h"
#include "request/log.h"
#include "request/parsers.h"
#include "request/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/settings_change.h"
#include "tests/support/process.h"

namespace {

uint32_t ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

TEST(ParseAclAddress, FieldForms) {
  struct Case {
    const char* text;
    uint32_t addr;
    uint32_t mask;
    int port;
  };
  const Case cases[] = {
      {"10.1.2.3", ip(10, 1, 2, 3), 0xffffffffu, 0},
      {"10.1.2.3/24", ip(10, 1, 2, 0), 0xffffff00u, 0},
      {"10.1.2.3:80", ip(10, 1, 2, 3), 0xffffffffu, 80},
      {"10.1.2.3:80/8", ip(10, 0, 0, 0), 0xff000000u, 80},
      // The "/" is cut first: what follows the bit count is not read.
      {"10.1.2.3/24:80", ip(10, 1, 2, 0), 0xffffff00u, 0},
      {"0.0.0.0:80/0", 0, 0, 80},
      {"/0", 0, 0, 0},
      {"", 0, 0xffffffffu, 0},
      {"10.1.2.3/1", ip(0, 0, 0, 0), 0x80000000u, 0},
      {"200.1.2.3/1", ip(128, 0, 0, 0), 0x80000000u, 0},
      {"10.1.2.3/32", ip(10, 1, 2, 3), 0xffffffffu, 0},
      {"10.1.2.3/08", ip(10, 0, 0, 0), 0xff000000u, 0},
      {"localhost:8080", ip(127, 0, 0, 1), 0xffffffffu, 8080},
      {"127.1", ip(127, 0, 0, 1), 0xffffffffu, 0},
      {"10.1.2.3:99999999999", ip(10, 1, 2, 3), 0xffffffffu, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    acl_address address;
    ASSERT_EQ(0, parse_acl_address(text.data(), &address));
    EXPECT_EQ(c.addr, address.addr);
    EXPECT_EQ(c.mask, address.mask);
    EXPECT_EQ(c.port, address.port);
  }
}

TEST(AddAclLine, BadLinesFailAndAddNothing) {
  struct Case {
    const char* line;
    const char* log;
  };
  const Case cases[] = {
      {"permit 10.1.2.3/33", ""},
      {"permit 10.1.2.3/99999999999", ""},
      {"permit 10.1.2.3/x", ""},
      {"permit 10.1.2.3/", ""},
      {"permit 10.1.2.3/-1", ""},
      {"permit 10.1.2.3:x", ""},
      {"permit 10.1.2.3:", ""},
      {"permit 10.1.2.3 10.0.0.0/x", ""},
      {"permit", ""},
      {"allow 10.1.2.3", ""},
      {"permit a b c", ""},
      {"permit 10.0.0.1 10.0.0.2 10.0.0.3", ""},
      {"   \t ", ""},
      {"permit no-such-host.invalid", "murkgate: can't resolve address for no-such-host.invalid\n"},
      {"permit 255.255.255.255", "murkgate: can't resolve address for 255.255.255.255\n"},
      {"permit\x01 10.0.0.1", ""},
  };
  program_name = "murkgate";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    acl_rules list;
    murk_test::CapturedLogStream log;
    errno = 0;
    EXPECT_EQ(-1, add_acl_line(line.data(), &list));
    EXPECT_NE(0, errno);
    EXPECT_TRUE(list.rules.empty());
    EXPECT_EQ(c.log, log.text());
  }
}

TEST(AddAclLine, CommentsAndLineEndsCutEmptyLinesAddNothing) {
  acl_rules list;
  for (const char* line : {"", "# a comment", "\r\n", "\n", "#permit nonsense"}) {
    SCOPED_TRACE(line);
    std::string text = line;
    EXPECT_EQ(0, add_acl_line(text.data(), &list));
    EXPECT_TRUE(list.rules.empty());
  }
  for (const char* line : {"PERMIT 10.0.0.1 # comment", "\tDeny\t10.0.0.2:80  10.0.0.0/8\r\n",
                           "permit 10.0.0.3#x y z"}) {
    SCOPED_TRACE(line);
    std::string text = line;
    EXPECT_EQ(0, add_acl_line(text.data(), &list));
  }
  ASSERT_EQ(3u, list.rules.size());
  EXPECT_EQ(acl_permit, list.rules[0].action);
  EXPECT_EQ(ip(10, 0, 0, 1), list.rules[0].source.addr);
  EXPECT_EQ(0u, list.rules[0].destination.addr);
  EXPECT_EQ(0u, list.rules[0].destination.mask);
  EXPECT_EQ(acl_deny, list.rules[1].action);
  EXPECT_EQ(80, list.rules[1].source.port);
  EXPECT_EQ(ip(10, 0, 0, 0), list.rules[1].destination.addr);
  EXPECT_EQ(0xff000000u, list.rules[1].destination.mask);
  EXPECT_EQ(ip(10, 0, 0, 3), list.rules[2].source.addr);
}

// A list in force for a connection, built from lines as in a file.
class AclList {
 public:
  explicit AclList(const std::vector<std::string>& lines) {
    auto list = std::make_unique<acl_rules>();
    for (std::string line : lines) {
      EXPECT_EQ(0, add_acl_line(line.data(), list.get())) << line;
    }
    version_.contents = list.release();
    csp_.acl_file = &version_;
  }
  ~AclList() { release_acl_rules(version_.contents); }
  bool denies(uint32_t from, uint32_t to, int port) const {
    return acl_denies(acl_address{from, 0, 0}, acl_address{to, 0, port}, &csp_) != 0;
  }

 private:
  rule_file version_;
  connection_state csp_;
};

TEST(AclDenies, LatestMatchingLineDecidesAndNoMatchRefuses) {
  struct Probe {
    uint32_t from;
    uint32_t to;
    int port;
    bool denied;
  };
  struct Case {
    const char* label;
    std::vector<std::string> lines;
    std::vector<Probe> probes;
  };
  const uint32_t local = ip(127, 0, 0, 1);
  const uint32_t lan = ip(10, 1, 2, 3);
  const uint32_t web = ip(192, 0, 2, 7);
  const Case cases[] = {
      {"by source only", {"permit 127.0.0.1"},
       {{local, web, 80, false}, {local, lan, 1, false}, {lan, web, 80, true}}},
      {"later permit wins", {"deny 0.0.0.0/0", "permit 10.0.0.0/8"},
       {{lan, web, 80, false}, {local, web, 80, true}}},
      {"later deny wins", {"permit 10.0.0.0/8", "deny 0.0.0.0/0"},
       {{lan, web, 80, true}, {local, web, 80, true}}},
      {"destination port only", {"permit 10.0.0.0/8 0.0.0.0:80/0"},
       {{lan, web, 80, false}, {lan, web, 443, true}, {local, web, 80, true}}},
      {"port after the bits is not read", {"permit 10.0.0.0/8 0.0.0.0/0:80"},
       {{lan, web, 443, false}}},
      {"empty destination host", {"permit 10.0.0.0/8 /0"}, {{lan, web, 5, false}}},
      {"destination network and bits",
       {"permit 0.0.0.0/0", "deny 0.0.0.0/0 192.0.2.0/24"},
       {{lan, web, 80, true}, {lan, ip(192, 0, 3, 7), 80, false}}},
      {"a source port never stops a match", {"permit 10.1.2.3:1234"},
       {{lan, web, 80, false}}},
      {"empty list refuses", {}, {{local, web, 80, true}}},
      {"opening one port again",
       {"permit 127.0.0.0/8", "deny 0.0.0.0/0 127.0.0.0/8", "permit 127.0.0.0/8 127.0.0.2:3000"},
       {{local, ip(127, 0, 0, 2), 3000, false}, {local, ip(127, 0, 0, 2), 3001, true},
        {local, web, 80, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const AclList list(c.lines);
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(std::to_string(p.from) + " -> " + std::to_string(p.to) + ":" +
                   std::to_string(p.port));
      EXPECT_EQ(p.denied, list.denies(p.from, p.to, p.port));
    }
  }
}

TEST(AclDenies, WithoutAListEverythingIsAllowed) {
  connection_state csp;
  EXPECT_EQ(0, acl_denies(acl_address{1, 0, 0}, acl_address{2, 0, 80}, &csp));
  EXPECT_EQ(0, acl_denies(acl_address{1, 0, 0}, acl_address{2, 0, 80}, nullptr));
  rule_file empty_version;
  csp.acl_file = &empty_version;
  EXPECT_EQ(0, acl_denies(acl_address{1, 0, 0}, acl_address{2, 0, 80}, &csp));
}

std::string dir_missing() { return "/nonexistent-folder/acl"; }

void set_mtime(const std::string& path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// The loader on real files: a version per state of the file (modification
// time to the nanosecond, and size), no listing, and every bad line failing
// the whole load with the list's own message.
TEST(LoadAclRules, ReloadsWhenTheFileChangesWithinTheSameSecondToo) {
  murk_test::TempDir dir;
  const std::string path = dir.file("acl");
  murk_test::change_relay_settings([&](relay_settings& s) { s.acl_file_path = path; });
  program_name = "murkgate";
  murk_test::write_file(path, "permit 127.0.0.1\n# comment\n\ndeny 10.0.0.0/8\n");
  set_mtime(path, 1000000);
  connection_state first;
  ASSERT_EQ(0, load_acl_rules(&first));
  ASSERT_NE(nullptr, first.acl_file);
  EXPECT_FALSE(first.acl_file->listing);
  EXPECT_EQ(2u, static_cast<const acl_rules*>(first.acl_file->contents)->rules.size());

  // Unchanged: the same version, nothing read.
  connection_state same;
  ASSERT_EQ(0, load_acl_rules(&same));
  EXPECT_EQ(first.acl_file, same.acl_file);
  EXPECT_EQ(nullptr, first.acl_file->unloader);

  // Rewritten within the same second (the size tells): read again, or a
  // tightened list would wait for some later change to come into force.
  murk_test::write_file(path, "deny 10.0.0.0/8\n");
  set_mtime(path, 1000000);
  connection_state rewritten;
  ASSERT_EQ(0, load_acl_rules(&rewritten));
  EXPECT_NE(first.acl_file, rewritten.acl_file);
  EXPECT_EQ(acl_deny, static_cast<const acl_rules*>(rewritten.acl_file->contents)->rules[0].action);
  EXPECT_EQ(release_acl_rules, first.acl_file->unloader);

  set_mtime(path, 1000001);
  connection_state changed;
  ASSERT_EQ(0, load_acl_rules(&changed));
  EXPECT_NE(rewritten.acl_file, changed.acl_file);
  EXPECT_EQ(1u, static_cast<const acl_rules*>(changed.acl_file->contents)->rules.size());
  EXPECT_EQ(release_acl_rules, rewritten.acl_file->unloader);
  EXPECT_EQ(nullptr, changed.acl_file->unloader);
}

TEST(LoadAclRules, AnyBadLineOrUnreadableFileFailsTheLoad) {
  struct Case {
    const char* content;  // null: a folder in the file's place
    std::string log;
  };
  const std::string failed = "murkgate: can't load access control list '";
  const Case cases[] = {
      {"permit 127.0.0.1\npermit 10.1.2.3/33\n", "': Invalid argument\n"},
      {"permit 10.1.2.3/x\n", "': Invalid argument\n"},
      {"permit\n", "': Invalid argument\n"},
      {"allow 10.1.2.3\n", "': Invalid argument\n"},
      {"permit a b c\n", "': Invalid argument\n"},
      {"permit 10.0.0.1\n   \n", "': Invalid argument\n"},
      {"permit no-such-host.invalid\n", "': Invalid argument\n"},
      {nullptr, "': Is a directory\n"},
  };
  program_name = "murkgate";
  int when = 2000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content != nullptr ? c.content : "(folder)");
    murk_test::TempDir dir;
    const std::string path = dir.file("acl");
    if (c.content != nullptr) {
      murk_test::write_file(path, c.content);
    } else {
      ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    }
    set_mtime(path, ++when);
    murk_test::change_relay_settings([&](relay_settings& s) { s.acl_file_path = path; });
    connection_state csp;
    murk_test::CapturedLogStream log;
    EXPECT_EQ(-1, load_acl_rules(&csp));
    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find(failed + path + c.log)) << text;
  }
  murk_test::change_relay_settings([&](relay_settings& s) { s.acl_file_path = dir_missing(); });
  connection_state csp;
  murk_test::CapturedLogStream log;
  EXPECT_EQ(-1, load_acl_rules(&csp));
  EXPECT_EQ(failed + *current_relay_settings()->acl_file_path + "': No such file or directory\n",
            log.text());
}

}  // namespace
