// The forward file's lines and lookup: which row and which hosts and ports
// a line gives, the lines that are skipped and those that fail the load,
// and which rule decides for a request.
#include "filters/forward.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "request/parsers.h"

namespace {

// Rule lines go as text through read_forward_line, and the stored gateway_entry, return code,
// errno and stderr are compared with tables of expected values. Both reading tests start each
// table row with an empty forward_rules, so no row sees another's rule. Lookups go through
// ForwardFile, which reads several lines into one list, indexes it and hangs it on a
// connection_state, so that find_forward_gateway can be asked with just a URL. There the rows
// share one file, because the order of its lines is what is tested.
struct Gateway {
  const char* name;
  int socks_type;
  // Empty when the line has "." in this field, and the port is then 0 as well.
  std::optional<std::string> socks_host;
  int socks_port;
  std::optional<std::string> forward_host;
  int forward_port;
};

TEST(ReadForwardLine, FieldsBecomeTheRowsHostsAndPorts) {
  struct Case {
    const char* line;
    Gateway want;
  };
  // The fields are pattern, forward proxy, gateway name and SOCKS host. A missing, zero or
  // non-numeric forward port becomes 8000, so proxy.test:abc still loads; a SOCKS gateway without
  // a port gets 1080. A SOCKS host beside "direct" is stored, but the type stays socks_none.
  const Case cases[] = {
      {"shop.test . direct .", {"direct", socks_none, std::nullopt, 0, std::nullopt, 0}},
      {"shop.test . . .", {".", socks_none, std::nullopt, 0, std::nullopt, 0}},
      {"x.test . socks sockshost", {"socks", socks_4, "sockshost", 1080, std::nullopt, 0}},
      {"x.test . socks4 s.test:1081", {"socks4", socks_4, "s.test", 1081, std::nullopt, 0}},
      {"x.test . socks4a s.test:9050\n", {"socks4a", socks_4a, "s.test", 9050, std::nullopt, 0}},
      {"x.test proxy.test direct .", {"direct", socks_none, std::nullopt, 0, "proxy.test", 8000}},
      {"x.test proxy.test:0 direct .", {"direct", socks_none, std::nullopt, 0, "proxy.test", 8000}},
      {"x.test proxy.test:abc direct .",
       {"direct", socks_none, std::nullopt, 0, "proxy.test", 8000}},
      {"x.test proxy.test:3128 direct .",
       {"direct", socks_none, std::nullopt, 0, "proxy.test", 3128}},
      {"x.test p.test:3128 socks s.test\r\n", {"socks", socks_4, "s.test", 1080, "p.test", 3128}},
      {"\t x.test  p.test  socks4a  s.test:1  # comment",
       {"socks4a", socks_4a, "s.test", 1, "p.test", 8000}},
      {"x.test . direct gw.test:80", {"direct", socks_none, "gw.test", 80, std::nullopt, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    forward_rules list;
    // The reader takes a writable buffer, so it gets a copy and not the string literal.
    std::string line = c.line;
    ASSERT_EQ(0, read_forward_line(&list, line.data()));
    // Must stop the test here on a mismatch, since rules[0] of an empty list is out of range.
    ASSERT_EQ(1u, list.rules.size());
    const gateway_entry& got = list.rules[0].gateway;
    EXPECT_STREQ(c.want.name, got.name);
    EXPECT_EQ(c.want.socks_type, got.socks_type);
    EXPECT_EQ(c.want.socks_host, got.socks_host);
    EXPECT_EQ(c.want.socks_port, got.socks_port);
    EXPECT_EQ(c.want.forward_host, got.forward_host);
    EXPECT_EQ(c.want.forward_port, got.forward_port);
  }
}

TEST(ReadForwardLine, SkippedLinesAndLinesThatFailTheLoad) {
  struct Case {
    const char* line;
    int result;
    const char* stderr_text;
  };
  // A wrong number of fields is reported and skipped with 0, and the echoed line ends in exactly
  // one newline whether or not it had one. Blanks alone are reported too, unlike an empty line.
  // Gateway names compare with case, so SOCKS fails. A bad SOCKS port fails instead of falling
  // back to 1080, and "direct" with a SOCKS host needs an explicit port.
  const Case cases[] = {
      {"", 0, ""},
      {"# only a comment", 0, ""},
      {"\n", 0, ""},
      {"x.test . direct", 0, "error in forwardfile: x.test . direct\n"},
      {"x.test . direct . extra\n", 0, "error in forwardfile: x.test . direct . extra\n"},
      {"  \t", 0, "error in forwardfile:   \t\n"},
      {"~ . direct .", 0, ""},  // nothing left of the pattern
      {"x.test . SOCKS .", -1, ""},
      {"x.test . sox .", -1, ""},
      {"x.test . direct gw.test", -1, ""},
      {"x.test . socks gw.test:0", -1, ""},
      {"x.test . socks gw.test:abc", -1, ""},
      {"x.test . socks4a gw.test:-1080", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    forward_rules list;
    std::string line = c.line;
    testing::internal::CaptureStderr();
    // Cleared for each row, or EINVAL left by an earlier failing row would satisfy the check
    // below.
    errno = 0;
    const int result = read_forward_line(&list, line.data());
    EXPECT_EQ(c.stderr_text, testing::internal::GetCapturedStderr());
    EXPECT_EQ(c.result, result);
    if (result != 0) {
      EXPECT_EQ(EINVAL, errno);
    } else {
      // Zero covers silent skips and reported lines alike, and neither may leave a rule behind.
      EXPECT_TRUE(list.rules.empty());
    }
  }
}

// A forward file in force for a connection, built from lines.
class ForwardFile {
 public:
  explicit ForwardFile(const std::vector<std::string>& lines) {
    auto version = std::make_shared<rule_file<forward_rules>>();
    // Taken by value because the reader needs a writable buffer. The check is an EXPECT since
    // gtest's ASSERT macros cannot be used in a constructor.
    for (std::string line : lines) {
      EXPECT_EQ(0, read_forward_line(&version->contents, line.data())) << line;
    }
    // Comes after the last line is read, so that the index covers the whole list.
    version->contents.build_index();
    auto files = std::make_shared<rule_files>();
    files->forward_file = std::move(version);
    csp_.rules = std::move(files);
  }
  // The gateway's SOCKS host, or "default" for the table's row.
  std::string gateway_for(const std::string& url) {
    parsed_request request;
    parse_request_line(("GET " + url + " HTTP/1.0").c_str(), &request);
    const gateway_entry* gateway = find_forward_gateway(&request, &csp_);
    // Compared by address: a row of the file without a SOCKS host is not the default and gives
    // "(none)".
    if (gateway == default_gateway()) return "default";
    return gateway->socks_host.value_or("(none)");
  }

 private:
  connection_state csp_;
};

TEST(FindForwardGateway, LineNearestTheEndDecides) {
  ForwardFile file({"shop.test . socks first", "~www.shop.test . socks second",
                    "shop.test/cart . socks cart", "*.test:8080 . socks any-8080"});
  struct Case {
    const char* url;
    const char* gateway;
  };
  const Case cases[] = {
      {"http://shop.test/", "first"},
      {"http://a.b.shop.test/x", "first"},
      {"http://www.shop.test/", "second"},
      {"http://www.shop.test/cart/1", "cart"},
      {"http://shop.test/Cart/1", "first"},  // paths compare with case
      {"http://www.shop.test:8080/cart", "any-8080"},
      {"http://myshop.test/", "default"},
      {"http://other.example/", "default"},
      {"http://.../", "default"},  // a host of dots has no parts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.gateway, file.gateway_for(c.url));
  }
}

TEST(FindForwardGateway, WithoutAFileEveryRequestGoesDirectly) {
  parsed_request request;
  parse_request_line("GET http://shop.test/ HTTP/1.0", &request);
  connection_state csp;
  EXPECT_EQ(default_gateway(), find_forward_gateway(&request, &csp));
  // The lookup has to cope with two separate absences: no rule set at all, as above, and a set
  // whose forward_file is null.
  csp.rules = std::make_shared<rule_files>();  // a set without a forward file
  EXPECT_EQ(default_gateway(), find_forward_gateway(&request, &csp));
}

}  // namespace
