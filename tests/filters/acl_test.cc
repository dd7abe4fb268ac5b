// The access control list: its address fields (IPv4, and IPv6 in brackets),
// the lines that fail a load, the evaluation in which the matching line
// nearest the end of the file decides and no match refuses, and the list we
// ship.
#include "filters/acl.h"

#include <arpa/inet.h>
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
  // The first part lands in the highest byte: ip(10, 1, 2, 3) is 0x0A010203. The casts come before
  // the shifts because 192 << 24 does not fit a signed int.
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

// An address as text, IPv4 ("10.1.2.3") or IPv6 ("::1").
net_address address_of(const std::string& text) {
  net_address address;
  // IPv4 is tried first, and inet_pton returns 1 only for a valid address. Other text is taken as
  // IPv6, and text that is neither fails the test but still returns an address.
  if (inet_pton(AF_INET, text.c_str(), address.bytes) != 1) {
    address.ipv6 = true;
    EXPECT_EQ(1, inet_pton(AF_INET6, text.c_str(), address.bytes)) << text;
  }
  return address;
}

// What a rule field should hold: an IPv6 address text (IPv4 ones mapped),
// the bits of it that must agree, and the port.
acl_address rule_side(const std::string& ipv6_text, int bits, int port) {
  acl_address expected = acl_net_address(address_of(ipv6_text), port);
  // The mask has ones from the top: for 40 bits the upper half is ~0 << 24 and the lower half 0.
  // Zero bits are a case of their own because shifting a 64-bit value by 64 is undefined.
  expected.mask_high = bits == 0 ? 0 : bits >= 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - bits);
  // For 120 bits, an IPv4 /24, the upper half is all ones and the lower half ~0 << 8. Up to 64
  // bits nothing of the lower half counts, which also avoids a shift by 64.
  expected.mask_low = bits <= 64 ? 0 : bits == 128 ? ~uint64_t{0} : ~uint64_t{0} << (128 - bits);
  return expected;
}

// Each field has its own check, so a failure names the half, mask or port that differs.
void expect_same(const acl_address& expected, const acl_address& got) {
  EXPECT_EQ(expected.high, got.high);
  EXPECT_EQ(expected.low, got.low);
  EXPECT_EQ(expected.mask_high, got.mask_high);
  EXPECT_EQ(expected.mask_low, got.mask_low);
  EXPECT_EQ(expected.port, got.port);
}

TEST(ParseAclAddress, FieldForms) {
  struct Case {
    const char* text;
    const char* addr;  // as IPv6, already masked
    int bits;          // of the 128
    int port;
  };
  // An IPv4 field with n bits is kept as 96 + n bits of the mapped address, so /24 becomes 120 and
  // /0 becomes 96. Bits beyond the mask are cleared: 200 with /1 keeps only its top bit, 128. In
  // "/40" the third group keeps 8 of its 16 bits, so ffff becomes ff00. "/08" is read as decimal,
  // and a port too large for an int stops at 2147483647.
  const Case cases[] = {
      {"10.1.2.3", "::ffff:10.1.2.3", 128, 0},
      {"10.1.2.3/24", "::ffff:10.1.2.0", 120, 0},
      {"10.1.2.3:80", "::ffff:10.1.2.3", 128, 80},
      {"10.1.2.3:80/8", "::ffff:10.0.0.0", 104, 80},
      // The "/" is cut first: what follows the bit count is not read.
      {"10.1.2.3/24:80", "::ffff:10.1.2.0", 120, 0},
      // An IPv4 field covers IPv4 addresses only, /0 included.
      {"0.0.0.0:80/0", "::ffff:0.0.0.0", 96, 80},
      {"/0", "::ffff:0.0.0.0", 96, 0},
      {"", "::ffff:0.0.0.0", 128, 0},
      {"10.1.2.3/1", "::ffff:0.0.0.0", 97, 0},
      {"200.1.2.3/1", "::ffff:128.0.0.0", 97, 0},
      {"10.1.2.3/32", "::ffff:10.1.2.3", 128, 0},
      {"10.1.2.3/08", "::ffff:10.0.0.0", 104, 0},
      {"localhost:8080", "::ffff:127.0.0.1", 128, 8080},
      {"127.1", "::ffff:127.0.0.1", 128, 0},
      {"10.1.2.3:99999999999", "::ffff:10.1.2.3", 128, 2147483647},
      // In brackets: IPv6, bits of 128, the same cuts behind the bracket.
      {"[::1]", "::1", 128, 0},
      {"[::]/128", "::", 128, 0},
      {"[::]:8481/0", "::", 0, 8481},
      {"[fe80::1234]/10", "fe80::", 10, 0},
      {"[fc00::1]:443/7", "fc00::", 7, 443},
      {"[2001:db8:ffff::1]/40", "2001:db8:ff00::", 40, 0},
      {"[2001:db8::f001:2]/100", "2001:db8::f000:0", 100, 0},
      {"[2001:db8::1]/24:80", "2001:d00::", 24, 0},
      {"[::ffff:127.0.0.1]/104", "::ffff:127.0.0.0", 104, 0},
      {"[::ffff:0:0]/96", "::ffff:0.0.0.0", 96, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The parser takes a writable buffer, so each case hands it a copy, not the literal.
    std::string text = c.text;
    acl_address address;
    ASSERT_EQ(0, parse_acl_address(text.data(), &address));
    expect_same(rule_side(c.addr, c.bits, c.port), address);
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
      {"permit [::1", ""},
      {"permit [::1]x", ""},
      {"permit [::1]/129", ""},
      {"permit [::1]:", ""},
      {"permit [::1]/", ""},
      {"permit []", ""},
      {"permit [10.0.0.1]", ""},
      {"permit [localhost]", ""},
      {"permit [::1/64]", ""},
      // Without brackets its first colon is taken for the port's.
      {"permit ::1", ""},
      {"permit 127.0.0.1 2001:db8::1", ""},
  };
  // The log messages begin with this name, so it must be set before the expected texts can match.
  program_name = "murkgate";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    acl_rules list;
    murk_test::CapturedLogStream log;
    // Cleared so that a value found afterwards comes from this call. The code matters to callers:
    // the loader's message ends in its text.
    errno = 0;
    EXPECT_EQ(-1, add_acl_line(line.data(), &list));
    EXPECT_NE(0, errno);
    EXPECT_TRUE(list.rules.empty());
    EXPECT_EQ(c.log, log.text());
  }
}

TEST(AddAclLine, CommentsAndLineEndsCutEmptyLinesAddNothing) {
  acl_rules list;
  // An empty line, a line end alone and a comment succeed without a rule. A line of blanks only
  // does not belong here; it is among the bad lines above.
  for (const char* line : {"", "# a comment", "\r\n", "\n", "#permit nonsense"}) {
    SCOPED_TRACE(line);
    std::string text = line;
    EXPECT_EQ(0, add_acl_line(text.data(), &list));
    EXPECT_TRUE(list.rules.empty());
  }
  // The action is read in any letter case, tabs and repeated blanks separate fields, and "#"
  // starts a comment even directly behind an address.
  for (const char* line : {"PERMIT 10.0.0.1 # comment", "\tDeny\t10.0.0.2:80  10.0.0.0/8\r\n",
                           "permit 10.0.0.3#x y z"}) {
    SCOPED_TRACE(line);
    std::string text = line;
    EXPECT_EQ(0, add_acl_line(text.data(), &list));
  }
  // Checked before the rules are indexed; they stand in the order in which the lines were added.
  ASSERT_EQ(3u, list.rules.size());
  EXPECT_EQ(acl_permit, list.rules[0].action);
  expect_same(rule_side("::ffff:10.0.0.1", 128, 0), list.rules[0].source);
  // No destination: every one, IPv6 too.
  expect_same(acl_address{}, list.rules[0].destination);
  EXPECT_EQ(acl_deny, list.rules[1].action);
  expect_same(rule_side("::ffff:10.0.0.2", 128, 80), list.rules[1].source);
  expect_same(rule_side("::ffff:10.0.0.0", 104, 0), list.rules[1].destination);
  expect_same(rule_side("::ffff:10.0.0.3", 128, 0), list.rules[2].source);
}

// A list in force for a connection, built from lines as in a file.
class AclList {
 public:
  // Builds by hand the chain a connection reads its list through: the connection's rule set, the
  // set's list file, that file's contents. The rules are filled in before the version is handed
  // on, and a line that fails to parse fails the test.
  explicit AclList(const std::vector<std::string>& lines) {
    auto version = std::make_shared<rule_file<acl_rules>>();
    // Copied by value because add_acl_line needs a writable buffer.
    for (std::string line : lines) {
      EXPECT_EQ(0, add_acl_line(line.data(), &version->contents)) << line;
    }
    auto files = std::make_shared<rule_files>();
    files->acl_file = std::move(version);
    csp_.rules = std::move(files);
  }
  // from: a browser's IPv4 address; to: an IPv4 or IPv6 address text.
  bool denies(uint32_t from, const std::string& to, int port) const {
    // The browser's side has port 0, and the int result becomes true for a refusal.
    return acl_denies(acl_ipv4_address(from, 0), acl_net_address(address_of(to), port),
                      &csp_) != 0;
  }

 private:
  connection_state csp_;
};

// Each case builds one list and asks it about several connections. The probes are chosen so that
// the outcome changes with the order of the lines or with a single field.
TEST(AclDenies, LatestMatchingLineDecidesAndNoMatchRefuses) {
  struct Probe {
    uint32_t from;
    std::string to;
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
  const std::string web = "192.0.2.7";
  const std::string web6 = "2001:db8::7";
  const Case cases[] = {
      {"by source only", {"permit 127.0.0.1"},
       {{local, web, 80, false}, {local, "10.1.2.3", 1, false}, {local, web6, 443, false},
        {lan, web, 80, true}}},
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
       {{lan, web, 80, true}, {lan, "192.0.3.7", 80, false}}},
      {"a source port never stops a match", {"permit 10.1.2.3:1234"},
       {{lan, web, 80, false}}},
      {"empty list refuses", {}, {{local, web, 80, true}}},
      {"opening one port again",
       {"permit 127.0.0.0/8", "deny 0.0.0.0/0 127.0.0.0/8", "permit 127.0.0.0/8 127.0.0.2:3000"},
       {{local, "127.0.0.2", 3000, false}, {local, "127.0.0.2", 3001, true},
        {local, web, 80, false}}},
      // IPv6 destinations.
      {"an IPv4 destination field covers no IPv6 address", {"permit 127.0.0.1 0.0.0.0/0"},
       {{local, web, 80, false}, {local, web6, 80, true}, {local, "::", 80, true}}},
      {"a mapped address is checked as the IPv4 one it maps",
       {"permit 127.0.0.1", "deny 0.0.0.0/0 127.0.0.0/8"},
       {{local, "::ffff:127.0.0.1", 80, true}, {local, "::ffff:127.9.9.9", 80, true},
        {local, "::ffff:192.0.2.7", 80, false}, {local, "::1", 80, false}}},
      {"mapped rule covers IPv4", {"permit 127.0.0.1 [::ffff:0:0]/96"},
       {{local, web, 80, false}, {local, web6, 80, true}}},
      {"::/0 covers both", {"permit 127.0.0.1 [::]/0"},
       {{local, web, 80, false}, {local, web6, 80, false}}},
      {"IPv6 networks",
       {"permit 127.0.0.1", "deny 0.0.0.0/0 [fe80::]/10", "deny 0.0.0.0/0 [fc00::]/7",
        "deny 0.0.0.0/0 [::1]", "deny 0.0.0.0/0 [::]/128"},
       {{local, "fe80::1", 80, true}, {local, "febf:ffff::1", 80, true},
        {local, "fec0::1", 80, false}, {local, "fc00::1", 80, true},
        {local, "fdff:ffff::1", 80, true}, {local, "fe00::1", 80, false},
        {local, "::1", 80, true}, {local, "::", 80, true}, {local, "::2", 80, false},
        {local, web6, 80, false}, {local, "127.0.0.1", 80, false}}},
      {"an IPv6 port line covers IPv4 too",
       {"permit 127.0.0.1", "deny 0.0.0.0/0 [::]:8481/0"},
       {{local, web6, 8481, true}, {local, web6, 80, false}, {local, web, 8481, true}}},
      {"browsers are IPv4, met by a mapped source",
       {"permit [::ffff:127.0.0.1]", "permit [::1] [::]/0"},
       {{local, web6, 80, false}, {lan, web6, 80, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const AclList list(c.lines);
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(std::to_string(p.from) + " -> " + p.to + " port " + std::to_string(p.port));
      EXPECT_EQ(p.denied, list.denies(p.from, p.to, p.port));
    }
  }
}

// The list we ship, line by line as the loader takes it: this machine in
// every spelling of IPv4 and IPv6, and the node's and murkgate's ports on any
// address, are refused; the web is not.
TEST(AclDenies, ShippedListRefusesThisMachineInIpv4AndIpv6) {
  std::vector<std::string> lines;
  std::string text = murk_test::read_file(murk_test::source_dir() + "/conf/murkgate.acl");
  // Cuts the text at newlines and drops them. For "a\nb" the first line ends at 1 and the next
  // starts at 2; "b" has no newline, so it runs to the end and at becomes the text's size. A final
  // newline therefore adds no empty line.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  // Building the list also checks that every shipped line parses.
  const AclList list(lines);
  const uint32_t browser = ip(127, 0, 0, 1);
  struct Probe {
    const char* to;
    int port;
    bool denied;
  };
  // The first rows vary the spelling of this machine at ordinary ports; the next use web
  // addresses, which are refused only because of the port; the last show the same web addresses
  // let through at ports 80 and 443.
  const Probe probes[] = {
      {"127.0.0.1", 80, true},        {"127.8.9.10", 80, true},
      {"0.0.0.0", 80, true},          {"::1", 80, true},
      {"::", 80, true},               {"::ffff:127.0.0.1", 80, true},
      {"::ffff:0.0.0.0", 80, true},   {"::ffff:127.1.2.3", 443, true},
      {"192.0.2.7", 8481, true},      {"192.0.2.7", 8888, true},
      {"2001:db8::7", 8481, true},    {"2001:db8::7", 8888, true},
      {"192.0.2.7", 8889, true},      {"2001:db8::7", 8889, true},
      {"::ffff:192.0.2.7", 8481, true},
      {"192.0.2.7", 80, false},       {"2001:db8::7", 443, false},
      {"::ffff:192.0.2.7", 80, false},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(std::string(p.to) + " port " + std::to_string(p.port));
    EXPECT_EQ(p.denied, list.denies(browser, p.to, p.port));
  }
  // Browsers elsewhere are refused everything.
  EXPECT_TRUE(list.denies(ip(192, 168, 1, 2), "192.0.2.7", 80));
}

TEST(AclDenies, WithoutAListEverythingIsAllowed) {
  // A missing list allows everything, whereas a list that is present but has no rules refuses
  // everything. Three ways of having none are tried: a connection without rules, no connection at
  // all, and a rule set without a list.
  connection_state csp;
  const acl_address from = acl_ipv4_address(1, 0);
  const acl_address to = acl_net_address(address_of("2001:db8::1"), 80);
  EXPECT_EQ(0, acl_denies(from, to, &csp));
  EXPECT_EQ(0, acl_denies(from, to, nullptr));
  csp.rules = std::make_shared<rule_files>();  // a set without a list
  EXPECT_EQ(0, acl_denies(from, to, &csp));
}

// The folder is missing as well, so opening the file fails with "No such file or directory".
std::string dir_missing() { return "/nonexistent-folder/acl"; }

void set_mtime(const std::string& path, time_t when) {
  // The first entry is the access time, the second the modification time. Both have zero
  // nanoseconds, so two calls with the same second give exactly the same time.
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
  ASSERT_EQ(0, load_acl_rules());
  // Holding on to the version keeps its memory in use, so a later version cannot get the same
  // address and the pointer comparisons below are reliable.
  const rule_file_ptr<acl_rules> first = current_rule_files()->acl_file;
  ASSERT_NE(nullptr, first);
  EXPECT_FALSE(first->listing);
  // The comment and the empty line add no rule, so four lines give two.
  EXPECT_EQ(2u, first->contents.rules.size());

  // Unchanged: the same version, nothing read.
  ASSERT_EQ(0, load_acl_rules());
  EXPECT_EQ(first, current_rule_files()->acl_file);

  // Rewritten within the same second (the size tells): read again, or a
  // tightened list would wait for some later change to come into force.
  murk_test::write_file(path, "deny 10.0.0.0/8\n");
  // Writing moved the modification time, so it is set back. Only the size now differs, 16 bytes
  // instead of 44, and that alone must cause a reload.
  set_mtime(path, 1000000);
  ASSERT_EQ(0, load_acl_rules());
  const rule_file_ptr<acl_rules> rewritten = current_rule_files()->acl_file;
  EXPECT_NE(first, rewritten);
  EXPECT_EQ(acl_deny, rewritten->contents.rules[0].action);

  // Now the other way round: the contents and the size stay, and only the time moves by one
  // second. That too must give a new version.
  set_mtime(path, 1000001);
  ASSERT_EQ(0, load_acl_rules());
  const rule_file_ptr<acl_rules> changed = current_rule_files()->acl_file;
  EXPECT_NE(rewritten, changed);
  EXPECT_EQ(1u, changed->contents.rules.size());
}

TEST(LoadAclRules, AnyBadLineOrUnreadableFileFailsTheLoad) {
  struct Case {
    const char* content;  // null: a folder in the file's place
    std::string log;
  };
  const std::string failed = "murkgate: can't load access control list '";
  // In the first case a good line comes before the bad one and still the load fails. The line of
  // blanks counts as bad here too, though a truly empty line would pass.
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
  // Each case gets its own modification time, starting at 2000001, so no file can pass for a
  // version already loaded.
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
    // Capturing begins after the setting is changed, so the text covers just the load.
    murk_test::CapturedLogStream log;
    EXPECT_EQ(-1, load_acl_rules());
    const std::string text = log.text();
    // Searched for instead of compared in full, because an unresolved host logs a message of its
    // own as well.
    EXPECT_NE(std::string::npos, text.find(failed + path + c.log)) << text;
  }
  murk_test::change_relay_settings([&](relay_settings& s) { s.acl_file_path = dir_missing(); });
  murk_test::CapturedLogStream log;
  EXPECT_EQ(-1, load_acl_rules());
  // Here the whole log is compared: a missing file yields this one message and nothing else.
  EXPECT_EQ(failed + *current_relay_settings()->acl_file_path + "': No such file or directory\n",
            log.text());
}

}  // namespace
