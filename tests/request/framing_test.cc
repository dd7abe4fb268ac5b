// Where a body ends: the framing a request's or an answer's lines declare,
// the chunked-body validator fed in every split, and the header spellings
// refused in requests and mended in answers.
#include "request/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

text_list lines_of(const std::vector<std::string>& lines) {
  text_list list;
  for (const std::string& line : lines) text_list_append(&list, line);
  return list;
}

TEST(RequestFraming, DeclaredBodiesAndRefusedContradictions) {
  struct Case {
    std::vector<std::string> lines;  // after the request line
    std::optional<body_kind> kind;   // none: refused
    uint64_t length;
  };
  const Case cases[] = {
      {{"Accept: */*"}, body_kind::none, 0},
      {{"Content-Length: 12"}, body_kind::length, 12},
      {{"content-length:  7 "}, body_kind::length, 7},
      {{"Content-Length: 5", "Content-Length: 5"}, body_kind::length, 5},
      {{"Content-Length: 5, 5"}, body_kind::length, 5},
      {{"Transfer-Encoding: chunked"}, body_kind::chunked, 0},
      {{"TRANSFER-ENCODING: gzip", "Transfer-Encoding: Chunked"}, body_kind::chunked, 0},
      {{"Content-Length: 5", "Transfer-Encoding: chunked"}, std::nullopt, 0},
      {{"Content-Length: 5", "Content-Length: 6"}, std::nullopt, 0},
      {{"Content-Length: 5, 6"}, std::nullopt, 0},
      {{"Content-Length: -1"}, std::nullopt, 0},
      {{"Content-Length:"}, std::nullopt, 0},
      {{"Content-Length: 99999999999999999999"}, std::nullopt, 0},
      {{"Transfer-Encoding: gzip"}, std::nullopt, 0},
      {{"Transfer-Encoding: chunked, gzip"}, std::nullopt, 0},
      {{"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.back());
    std::vector<std::string> lines = {"POST /x HTTP/1.1"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    const std::optional<body_framing> framing = request_body_framing(lines_of(lines), 1);
    ASSERT_EQ(c.kind.has_value(), framing.has_value());
    if (!framing) continue;
    EXPECT_EQ(*c.kind, framing->kind);
    EXPECT_EQ(c.length, framing->length);
  }
}

TEST(AnswerFraming, StatusMethodAndLinesDecideTheEnd) {
  struct Case {
    const char* method;
    std::vector<std::string> lines;  // the status line first
    body_kind kind;
    bool conflicting;
  };
  const Case cases[] = {
      {"GET", {"HTTP/1.1 200 OK", "Content-Length: 3"}, body_kind::length, false},
      {"GET", {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}, body_kind::chunked, false},
      {"GET", {"HTTP/1.0 200 OK"}, body_kind::until_close, false},
      {"head", {"HTTP/1.1 200 OK", "Content-Length: 3"}, body_kind::none, false},
      {"GET", {"HTTP/1.1 204 No Content", "Content-Length: 3"}, body_kind::none, false},
      {"GET", {"HTTP/1.1 304 Not Modified"}, body_kind::none, false},
      {"GET", {"HTTP/1.1 101 Switching Protocols"}, body_kind::until_close, false},
      {"GET", {"HTTP/1.1 200 OK", "Transfer-Encoding: gzip"}, body_kind::until_close, false},
      {"GET",
       {"HTTP/1.1 200 OK", "Content-Length: 3", "Transfer-Encoding: chunked"},
       body_kind::until_close,
       true},
      {"GET", {"HTTP/1.1 200 OK", "Content-Length: 3", "Content-Length: 4"},
       body_kind::until_close, true},
      {"GET", {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked, gzip"}, body_kind::until_close,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front() + " / " + c.lines.back());
    const answer_framing framing = response_body_framing(lines_of(c.lines), c.method);
    EXPECT_EQ(c.kind, framing.body.kind);
    EXPECT_EQ(c.conflicting, framing.conflicting);
  }
}

// The body's bytes come in pieces of every size: the counter must find the
// same end (or the same fault) whatever the split.
TEST(ChunkedBody, FindsItsEndOrItsFaultInEverySplit) {
  struct Case {
    const char* bytes;
    size_t body;  // bytes up to the end; 0: malformed
  };
  const std::string trailer_body = "4;name=\"v\"\r\nabcd\r\n0\r\nTrailer: x\r\n\r\n";
  const Case cases[] = {
      {"5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", 15},
      {"a\r\n0123456789\r\n0\r\n\r\n", 20},
      {"4;name=\"v\"\r\nabcd\r\n0\r\nTrailer: x\r\n\r\nrest", trailer_body.size()},
      {"4 ; x\r\nabcd\r\n0\r\n\r\n", 18},
      {"zz\r\nhello\r\n0\r\n\r\n", 0},
      {"\r\n", 0},
      {"5\nhello\r\n0\r\n\r\n", 0},
      {"5\r\nhello!\r\n0\r\n\r\n", 0},
      {"5 x\r\nhello\r\n0\r\n\r\n", 0},
      {"-5\r\nhello\r\n0\r\n\r\n", 0},
      {"1000000000000000\r\n", 0},
      {"0\r\n folded: trailer\r\n\r\n", 0},
      {"0\r\nT: v\n\r\n", 0},
  };
  for (const Case& c : cases) {
    const std::string bytes = c.bytes;
    for (size_t piece = 1; piece <= bytes.size(); ++piece) {
      SCOPED_TRACE(bytes + " in pieces of " + std::to_string(piece));
      body_counter counter(body_framing{body_kind::chunked, 0});
      size_t taken = 0;
      for (size_t at = 0; at < bytes.size() && !counter.done() && !counter.failed();
           at += piece) {
        taken += counter.take(std::string_view(bytes).substr(at, piece));
      }
      if (c.body == 0) {
        EXPECT_TRUE(counter.failed());
      } else {
        EXPECT_TRUE(counter.done());
        EXPECT_EQ(c.body, taken);
      }
    }
  }
}

TEST(LengthBody, TakesExactlyItsLengthReadOrSkipped) {
  body_counter read(body_framing{body_kind::length, 5});
  EXPECT_EQ(5u, read.most_wanted());
  EXPECT_EQ(3u, read.take("abc"));
  EXPECT_EQ(2u, read.take("defgh"));
  EXPECT_TRUE(read.done());
  EXPECT_EQ(0u, read.take("more"));
  body_counter skipped(body_framing{body_kind::length, 5});
  EXPECT_EQ(5u, skipped.skip(9));
  EXPECT_TRUE(skipped.done());
  EXPECT_TRUE(body_counter().done());
  EXPECT_EQ(0u, body_counter().take("x"));
}

TEST(HeaderSpelling, RequestsMayNotFoldOrSpaceTheColon) {
  for (const char* bad : {"Cookie : a", "Cookie\t: a", " continued", "\tcontinued",
                          "Two Words: x"}) {
    EXPECT_TRUE(is_malformed_request_line(bad)) << bad;
  }
  for (const char* good : {"Cookie: a", "Cookie:a", "Accept: a : b", "no colon at all"}) {
    EXPECT_FALSE(is_malformed_request_line(good)) << good;
  }
}

TEST(HeaderSpelling, AnswerLinesAreUnfoldedAndTheirColonsClosed) {
  text_list headers = lines_of({"HTTP/1.1 200 OK", " orphan", "Set-Cookie : a=1",
                                "Set-Cookie: b=2;  ", "\tpath=/", " secure", "X\t:y"});
  mend_answer_lines(&headers);
  EXPECT_EQ("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2; path=/ secure\r\nX:y\r\n",
            text_list_join(headers));
  // Without a status line the first line is a field line like the others.
  text_list no_status = lines_of({"Set-Cookie : a=1", " b=2"});
  mend_answer_lines(&no_status);
  EXPECT_EQ("Set-Cookie: a=1 b=2\r\n", text_list_join(no_status));
}

}  // namespace
