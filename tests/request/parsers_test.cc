// The request-line parser, the field splitter, the case-insensitive compares,
// the input buffer and the header filter walk.
#include "request/parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request/ssplit.h"

namespace {

// Gives ssplit a private writable copy of the text and turns the fields it points to into strings
// while that copy is still alive. The raw return value goes out through count, so a caller can
// tell a refusal of -1 from a text with no fields; in both cases the vector comes back empty, as
// the copying loop does not run.
std::vector<std::string> split(const char* text, const char* delimiters,
                               bool skip_empty, bool skip_leading, int maximum,
                               int* count) {
  std::string work(text);
  std::vector<char*> fields(static_cast<size_t>(maximum));
  *count = ssplit(work.data(), delimiters, fields.data(), maximum, skip_empty,
                  skip_leading);
  std::vector<std::string> out;
  for (int i = 0; i < *count; ++i) out.emplace_back(fields[static_cast<size_t>(i)]);
  return out;
}

TEST(Ssplit, FieldsEmptyFieldsLineEndsAndLimit) {
  struct Case {
    const char* text;
    const char* delimiters;
    bool skip_empty, skip_leading;
    int maximum;
    int count;
    std::vector<std::string> fields;
  };
  // With skip_empty off, "  a  b " still loses its two leading blanks to skip_leading. The second
  // blank between a and b then bounds an empty field and the last blank leaves another behind it,
  // which gives a, empty, b, empty.
  const Case cases[] = {
      {"  a  b ", " ", true, true, 10, 2, {"a", "b"}},
      {"  a  b ", " ", false, true, 10, 4, {"a", "", "b", ""}},
      {" a", " ", false, false, 10, 2, {"", "a"}},
      {"a\tb c", nullptr, true, true, 10, 3, {"a", "b", "c"}},
      // A line feed ends the text even when it is a delimiter.
      {"a b\nc d", " \n", true, true, 10, 2, {"a", "b"}},
      {"", " ", true, true, 10, 0, {}},
      {"a b c", " ", true, true, 2, -1, {}},
      {"a b", " ", true, true, 2, 2, {"a", "b"}},
      {"x?y+z", "?+", false, false, 9, 3, {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int count = 0;
    const std::vector<std::string> fields =
        split(c.text, c.delimiters, c.skip_empty, c.skip_leading, c.maximum, &count);
    EXPECT_EQ(c.count, count);
    // A row with -1 has no fields to compare: "a b c" does not fit a maximum of 2, while "a b"
    // fills it exactly and passes.
    if (count >= 0) {
      EXPECT_EQ(c.fields, fields);
    }
  }
  // Neither pointer can be read or written here, so the call has to give -1 before it touches
  // them.
  EXPECT_EQ(-1, ssplit(nullptr, " ", nullptr, 0, true, true));
}

TEST(CompareNocase, StopsAtShorterTextAndAtN) {
  EXPECT_EQ(0, strcmp_nocase("Connect", "connect"));
  EXPECT_NE(0, strcmp_nocase("connects", "connect"));
  EXPECT_LT(strcmp_nocase("abc", "abd"), 0);
  EXPECT_EQ(0, strncmp_nocase("Cookie: x", "cookie:", 7));
  // The limit of 19 exceeds the 6 characters of "range:", so the compare reaches the end of the
  // shorter text and finds a blank against it. With such a limit only a line that is nothing but
  // the name matches, as the next check shows.
  EXPECT_NE(0, strncmp_nocase("Range: bytes=1-", "range:", 19));
  EXPECT_EQ(0, strncmp_nocase("RANGE:", "range:", 19));
  EXPECT_EQ(0, strncmp_nocase("abc", "xyz", 0));
  EXPECT_EQ(0, strncmp_nocase("UA-CPU: x", "ua-", 3));
  // Bytes above 127 compare as unsigned.
  EXPECT_GT(strcmp_nocase("\xe9", "a"), 0);
}

TEST(DecimalValue, LenientLikeAPortField) {
  struct Case { const char* in; int out; };
  // Text without a leading number gives 0, so a bad port cannot be told from port 0. Digits count
  // up to the first other character, and a value too large for an int is held at 2147483647.
  const Case cases[] = {{"8080", 8080}, {"x", 0}, {"", 0}, {"12ab", 12},
                        {" 7", 7}, {"-3", -3}, {"99999999999999", 2147483647}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, decimal_value(c.in));
  }
}

// The defaults let an invalid row stop after its line and false, because the later members are
// read for valid rows only. A null host means the parser must leave it unset, whereas host_port
// for "/index.html" must be set and empty.
struct RequestCase {
  const char* line;
  bool valid;
  const char* method = nullptr;
  const char* host_port = nullptr;
  const char* host = nullptr;  // null: none
  int port = 0;
  const char* path = nullptr;
  const char* version = nullptr;
  int is_connect = 0;
};

TEST(ParseRequestLine, FieldsOfValidAndInvalidLines) {
  const RequestCase cases[] = {
      {"GET http://Host.example:8080/a/b?c=d HTTP/1.1", true, "GET",
       "Host.example:8080", "Host.example", 8080, "/a/b?c=d", "HTTP/1.1", 0},
      {"get https://host/x HTTP/1.0", true, "get", "host", "host", 80, "/x",
       "HTTP/1.0", 0},
      {"POST HTTP://h/ HTTP/1.0", true, "POST", "h", "h", 80, "/", "HTTP/1.0", 0},
      {"HEAD h:x/p HTTP/1.0", true, "HEAD", "h:x", "h", 0, "/p", "HTTP/1.0", 0},
      {"CONNECT host:443 HTTP/1.0", true, "CONNECT", "host:443", "host", 443, "",
       "HTTP/1.0", 1},
      {"GET /index.html HTTP/1.0", true, "GET", "", nullptr, 0, "/index.html",
       "HTTP/1.0", 0},
      {"  GET   http://h/a   HTTP/1.0\r", true, "GET", "h", "h", 80, "/a",
       "HTTP/1.0", 0},
      // Three colon fields leave the host none, but the path keeps it valid.
      {"GET http://a:1:2/x HTTP/1.0", true, "GET", "a:1:2", nullptr, 0, "/x",
       "HTTP/1.0", 0},
      {"GET http://host HTTP/1.0", false},
      {"PUT http://h/ HTTP/1.0", false},
      {"GET http://h/", false},
      {"GET http://h/ HTTP/1.0 extra", false},
      {"CONNECT : HTTP/1.0", false},
      {"", false},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.line);
    parsed_request request;
    parse_request_line(c.line, &request);
    // The path holds a value even after a refused line, and both branches below dereference it.
    ASSERT_TRUE(request.path.has_value());
    if (!c.valid) {
      EXPECT_FALSE(request.request_line);
      EXPECT_FALSE(request.host);
      EXPECT_EQ("", *request.path);
      continue;
    }
    ASSERT_TRUE(request.request_line);
    // The line is kept as it came, including the outer blanks and the carriage return that the
    // split fields no longer show.
    EXPECT_EQ(c.line, *request.request_line);
    // An unset field becomes "(none)", which fails as an ordinary mismatch and differs from a
    // field that is set but empty.
    EXPECT_EQ(c.method, request.method.value_or("(none)"));
    EXPECT_EQ(c.host_port, request.host_port.value_or("(none)"));
    if (c.host != nullptr) {
      EXPECT_EQ(c.host, request.host.value_or("(none)"));
    } else {
      EXPECT_FALSE(request.host);
    }
    EXPECT_EQ(c.port, request.port);
    EXPECT_EQ(c.path, *request.path);
    EXPECT_EQ(c.version, request.version.value_or("(none)"));
    EXPECT_EQ(c.is_connect, request.is_connect);
  }
}

// The CONNECT line sets the flag, a host and port 443. The second line names no host or port of
// its own, so anything left over from the first would show.
TEST(ParseRequestLine, ReparseClearsThePreviousRequest) {
  parsed_request request;
  parse_request_line("CONNECT h:443 HTTP/1.0", &request);
  parse_request_line("GET /x HTTP/1.0", &request);
  EXPECT_EQ(0, request.is_connect);
  EXPECT_FALSE(request.host);
  EXPECT_EQ(0, request.port);
}

TEST(Iob, LinesBlankLineAndIncompleteLines) {
  connection_state csp;
  const std::string bytes = "Host: a\r\n\r\nBODY";
  EXPECT_EQ(static_cast<int>(bytes.size()),
            iob_append(&csp, bytes.data(), static_cast<int>(bytes.size())));
  std::string line;
  EXPECT_EQ(next_line::text, iob_next_line(&csp, &line));
  EXPECT_EQ("Host: a", line);
  EXPECT_EQ(next_line::blank, iob_next_line(&csp, &line));
  // BODY has no line feed yet, so nothing is consumed and its 4 bytes still count as unread.
  EXPECT_EQ(next_line::more_needed, iob_next_line(&csp, &line));
  EXPECT_EQ(4u, iob_unread(&csp));
  // Consumed bytes are dropped at the next append; the partial line survives.
  EXPECT_EQ(6, iob_append(&csp, "\r\n", 2));
  // An append of length 0 ignores its pointer's text and reports the 6 bytes already held, hence 6
  // - 2 = 4.
  EXPECT_EQ(4, iob_append(&csp, "x", 0) - 2);
  EXPECT_EQ(next_line::text, iob_next_line(&csp, &line));
  EXPECT_EQ("BODY", line);
  EXPECT_EQ(0u, iob_unread(&csp));
}

// The returned text ends at the first carriage return, but reading goes on behind the line feed,
// so "hidden" never appears as a line. A bare line feed ends a line as well.
TEST(Iob, CarriageReturnInsideALineCutsIt) {
  connection_state csp;
  const std::string bytes = "A: 1\rhidden\nB: 2\n\r\n";
  iob_append(&csp, bytes.data(), static_cast<int>(bytes.size()));
  std::string line;
  EXPECT_EQ(next_line::text, iob_next_line(&csp, &line));
  EXPECT_EQ("A: 1", line);
  EXPECT_EQ(next_line::text, iob_next_line(&csp, &line));
  EXPECT_EQ("B: 2", line);
  EXPECT_EQ(next_line::blank, iob_next_line(&csp, &line));
}

// An empty string is a line of its own and adds one more CRLF, while a nullopt entry adds nothing
// at all.
TEST(TextList, JoinSkipsDroppedLines) {
  text_list list;
  text_list_append(&list, "A");
  text_list_append(&list, "B");
  list.items.emplace_back(std::nullopt);
  text_list_append(&list, "");
  EXPECT_EQ("A\r\nB\r\n\r\n", text_list_join(list));
  text_list_clear(&list);
  EXPECT_EQ("", text_list_join(list));
}

// Rules of a small table: drop "x-drop:" lines, rewrite "x-up:" lines.
std::optional<std::string> drop(const header_rule&, const std::string&, connection_state*) {
  return std::nullopt;
}
std::optional<std::string> upper(const header_rule&, const std::string& line,
                                 connection_state*) {
  // Skips the 5 characters of "x-up:" and the blank behind them, so "x-up: a" becomes "X-Up: a!".
  // Lines for this rule need at least 6 characters, since substr throws when it starts past the
  // end.
  return "X-Up: " + line.substr(6) + "!";
}
void add_two(connection_state* csp) {
  text_list_append(&csp->headers, "Added: 1");
  text_list_append(&csp->headers, "Added: 2");
}
// Each row holds a name, the number of characters to compare and the action; the null row ends the
// table. The 19 for "exact:" is longer than the name, so it matches the bare name but not "Exact:
// x".
const header_rule rules[] = {
    {"x-drop:", 7, drop}, {"x-up:", 5, upper}, {"exact:", 19, drop}, {nullptr, 0, nullptr}};
const header_rule no_rules[] = {{nullptr, 0, nullptr}};
const header_adder adders[] = {add_two, nullptr};
const header_adder no_adders[] = {nullptr};

TEST(FilterHeaders, EmptyTableJoinsWithCrLf) {
  connection_state csp;
  text_list_append(&csp.headers, "A");
  text_list_append(&csp.headers, "B");
  EXPECT_EQ("A\r\nB\r\n\r\n", filter_headers(no_rules, no_adders, &csp));
}

TEST(FilterHeaders, RulesReplaceOrDropFirstMatchThenAdders) {
  connection_state csp;
  // "X-Dropped-Not" stays because its seventh character is a p where "x-drop:" has the colon.
  for (const char* line : {"GET / HTTP/1.0", "X-Drop: 1", "x-up: a", "Exact: x", "EXACT:",
                           "X-Dropped-Not: 2"}) {
    text_list_append(&csp.headers, line);
  }
  EXPECT_EQ(
      "GET / HTTP/1.0\r\nX-Up: a!\r\nExact: x\r\nX-Dropped-Not: 2\r\n"
      "Added: 1\r\nAdded: 2\r\n\r\n",
      filter_headers(rules, adders, &csp));
  EXPECT_EQ(nullptr, find_header_rule("Accept: */*", rules));
  EXPECT_EQ(&rules[1], find_header_rule("X-UP: b", rules));
}

}  // namespace
