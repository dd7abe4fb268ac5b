// The access control list: its address fields, the lines that fail a load,
// and the evaluation in which the matching line nearest the end of the file
// decides and no match refuses.
#include "filters/acl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "filters/loaders.h"
#include "request/log.h"
#include "request/parsers.h"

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

// log_stream pointed at a temporary file while in scope.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()), saved_(log_stream) { log_stream = file_; }
  ~CapturedLog() {
    log_stream = saved_;
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char piece[512];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, file_)) > 0) out.append(piece, n);
    return out;
  }

 private:
  FILE* file_;
  FILE* saved_;
};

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
    acl_rule head;
    CapturedLog log;
    errno = 0;
    EXPECT_EQ(-1, add_acl_line(line.data(), &head));
    EXPECT_NE(0, errno);
    EXPECT_EQ(nullptr, head.next);
    EXPECT_EQ(c.log, log.text());
  }
}

TEST(AddAclLine, CommentsAndLineEndsCutEmptyLinesAddNothing) {
  acl_rule head;
  for (const char* line : {"", "# a comment", "\r\n", "\n", "#permit nonsense"}) {
    SCOPED_TRACE(line);
    std::string text = line;
    EXPECT_EQ(0, add_acl_line(text.data(), &head));
    EXPECT_EQ(nullptr, head.next);
  }
  for (const char* line : {"PERMIT 10.0.0.1 # comment", "\tDeny\t10.0.0.2:80  10.0.0.0/8\r\n",
                           "permit 10.0.0.3#x y z"}) {
    SCOPED_TRACE(line);
    std::string text = line;
    EXPECT_EQ(0, add_acl_line(text.data(), &head));
  }
  // Newest first.
  const acl_rule* rule = head.next.get();
  ASSERT_NE(nullptr, rule);
  EXPECT_EQ(ip(10, 0, 0, 3), rule->source.addr);
  rule = rule->next.get();
  EXPECT_EQ(acl_deny, rule->action);
  EXPECT_EQ(80, rule->source.port);
  EXPECT_EQ(ip(10, 0, 0, 0), rule->destination.addr);
  EXPECT_EQ(0xff000000u, rule->destination.mask);
  rule = rule->next.get();
  EXPECT_EQ(acl_permit, rule->action);
  EXPECT_EQ(0u, rule->destination.addr);
  EXPECT_EQ(0u, rule->destination.mask);
  EXPECT_EQ(nullptr, rule->next);
}

// A list in force for a connection, built from lines as in a file.
class AclList {
 public:
  explicit AclList(const std::vector<std::string>& lines) {
    auto head = std::make_unique<acl_rule>();
    for (std::string line : lines) {
      EXPECT_EQ(0, add_acl_line(line.data(), head.get())) << line;
    }
    version_.contents = head.release();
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

TEST(ReleaseAclRules, LongListDoesNotRecurse) {
  auto head = std::make_unique<acl_rule>();
  for (int i = 0; i < 1000000; ++i) {
    auto rule = std::make_unique<acl_rule>();
    rule->next = std::move(head->next);
    head->next = std::move(rule);
  }
  release_acl_rules(head.release());
}

}  // namespace
