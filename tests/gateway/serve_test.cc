// The gateway handler against a scripted node: the gateway page, robots.txt,
// "?key=", keys with and without a type, small and large keys streamed,
// map keys, over-long keys, byte ranges and the split-file headers.
#include "gateway/serve.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gateway/blocking.h"
#include "gateway/route.h"
#include "gateway/send.h"
#include "gateway/settings.h"
#include "gateway/splitfile.h"
#include "nodelib/internal.h"
#include "nodelib/mwp.h"
#include "tests/gateway/fake_node.h"
#include "tests/support/gateway_pages.h"
#include "tests/support/process.h"
#include "tests/support/settings_change.h"

namespace {

// Installs the defaults with the gateway page at path.
void install_gateway_page(const std::string& path) {
  gateway_settings settings;
  set_gateway_page(&settings, path.c_str());
  install_gateway_settings(std::make_shared<const gateway_settings>(std::move(settings)));
}

using gateway_test::answer_of;
using gateway_test::FakeNode;
using murk_test::not_found_page;

// Each field needs its own line feed, since "End" follows directly. A caller gets a second
// document part by putting EndPart and Document lines among the fields, as the KSK@docs key below
// does.
std::string metadata_of(const std::string& document_fields) {
  return "Version\nRevision=1\nEndPart\nDocument\n" + document_fields + "End\n";
}

// Bytes whose position shows in their value, so a shifted range shows too.
std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  // Seven shares no factor with 26, so each full run of 26 bytes holds every letter once, and i /
  // 26 moves the next run on by one: byte 0 is 'a', byte 1 is 'h', and byte 26 gives (182 + 1) %
  // 26 = 1, so 'b'. The text repeats after 26 * 26 = 676 bytes.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

// An answer cut after its header block, so a failure shows the headers and
// where the bodies part, not pages of body bytes.
struct Reply {
  std::string head;
  std::string body;
};
// The head keeps its empty line, and the cut is at the first one, so a body with empty lines of
// its own stays whole. An answer without any is all head, and then shows up as a head mismatch.
Reply split_reply(const std::string& answer) {
  const size_t end = answer.find("\n\n");
  if (end == std::string::npos) return {answer, ""};
  return {answer.substr(0, end + 2), answer.substr(end + 2)};
}
void expect_reply(const std::string& head, const std::string& body,
                  const std::string& answer) {
  const Reply got = split_reply(answer);
  EXPECT_EQ(head, got.head);
  EXPECT_EQ(body.size(), got.body.size());
  // The bodies are compared as a bool, because EXPECT_EQ would print both of them when they
  // differ. The message is built only on failure; mismatch with both ends given stops at the
  // shorter body, so unequal sizes are allowed.
  EXPECT_TRUE(body == got.body) << "bodies differ from byte "
                                << std::mismatch(body.begin(), body.end(), got.body.begin(),
                                                 got.body.end()).first - body.begin();
}

// One node serves a whole suite, and the handler reaches it through mwpStartup, not through an
// argument. SplitServing inherits the suite set-up and so runs it again with a node of its own.
class Serving : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = std::make_unique<FakeNode>();
    ASSERT_EQ(0, mwp::mwpStartup("127.0.0.1", node_->port(), -1, 0, 0));
  }
  static void TearDownTestSuite() { node_.reset(); }

  void SetUp() override {
    page_ = pattern(3000) + "\n";
    murk_test::write_file(dir_.file("gateway.html"), page_);
    install_gateway_page(dir_.file("gateway.html"));
    // The node outlives the single test: without this, asked() would still list the keys of the
    // tests before, and the checks on what was asked would be wrong.
    node_->clear_asked();
    connections_before_ = mwp::_mwpOpenConnections.load();
  }

  // Whatever way the handler left, every node connection it opened is
  // closed: its own, and those of block threads once they have ended.
  void TearDown() override {
    // Block threads may still run when the handler returns, so their count is polled for at most 5
    // seconds. Running out of time ends the wait without a failure of its own; the comparison
    // after it then reports connections still open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (split_waiting_now() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(connections_before_, mwp::_mwpOpenConnections.load());
  }

  // http://murk/<path> with the given header block; console gets stdout.
  static std::string ask(std::string path, const char* headers = nullptr,
                         int* result = nullptr, std::string* console = nullptr) {
    // Only one capture of stdout can be open at a time in googletest, so a test that calls ask()
    // must not hold one itself; it passes console instead.
    testing::internal::CaptureStdout();
    std::string answer = answer_of(
        [&](int fd) {
          // Only the socket is set. may_keep stays at its default, which is why answers through
          // ask() are expected with "Connection: close".
          browser_link browser{fd};
          return gateway_serve("murk", path.data(), headers, &browser, *current_gateway_settings());
        },
        result);
    const std::string out = testing::internal::GetCapturedStdout();
    if (console != nullptr) *console = out;
    return answer;
  }

  static std::unique_ptr<FakeNode> node_;
  murk_test::TempDir dir_;
  std::string page_;
  int connections_before_ = 0;
};

std::unique_ptr<FakeNode> Serving::node_;

TEST_F(Serving, EmptyPathsGiveTheGatewayPageInFull) {
  const std::string expected =
      "HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html\n\n" + page_;
  for (const char* path : {"", "/", "gloamer/", "?key=", "?key=&submit=Go", "&x"}) {
    SCOPED_TRACE(path);
    int result = -1;
    EXPECT_EQ(expected, ask(path, nullptr, &result));
    EXPECT_EQ(0, result);
  }
  EXPECT_TRUE(node_->asked().empty());
}

// On a connection that may stay, the gateway page carries its length; one
// too large to hold streams as ever and ends the connection.
TEST_F(Serving, TheGatewayPageKeepsAConnectionWhenItFits) {
  struct Case {
    size_t size;
    bool kept;
  };
  for (const Case c : {Case{3000, true}, Case{(1u << 20) + 5000, false}}) {
    SCOPED_TRACE(c.size);
    const std::string page = pattern(c.size);
    // The installed settings already name this file, so the new contents show only if the page is
    // read when it is served.
    murk_test::write_file(dir_.file("gateway.html"), page);
    // The link is declared outside the lambda because kept is read after the handler has returned,
    // which ask() gives no way to do.
    browser_link browser;
    browser.may_keep = true;
    std::string path;
    testing::internal::CaptureStdout();
    const std::string answer = answer_of([&](int fd) {
      browser.socket = fd;
      return gateway_serve("murk", path.data(), nullptr, &browser, *current_gateway_settings());
    });
    testing::internal::GetCapturedStdout();
    // The large page goes out without a length, so the closing of the connection is what marks the
    // end of its body, and its head has to say "close".
    const std::string head =
        c.kept ? "HTTP/1.0 200 OK\nConnection: keep-alive\nContent-Length: " +
                     std::to_string(page.size()) + "\nContent-Type: text/html\n\n"
               : "HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html\n\n";
    expect_reply(head, page, answer);
    EXPECT_EQ(c.kept, browser.kept);
  }
}

TEST_F(Serving, MissingGatewayPageGivesTheNotFoundPage) {
  const std::string missing = dir_.file("nowhere.html");
  // Installing a page path that does not exist is no error; it comes out when the page is served,
  // with one console line for the cause and one for the 404.
  install_gateway_page(missing);
  int result = 0;
  std::string console;
  EXPECT_EQ(not_found_page, ask("", nullptr, &result, &console));
  EXPECT_EQ(-1, result);
  EXPECT_NE(std::string::npos,
            console.find("Can't find default page at '" + missing + "'\n"));
  EXPECT_NE(std::string::npos, console.find("404: " + missing + "\n"));
}

TEST_F(Serving, RobotsTxtIsRefusedWithoutAskingTheNode) {
  int result = 0;
  std::string console;
  EXPECT_EQ(not_found_page, ask("robots.txt", nullptr, &result, &console));
  EXPECT_EQ(-1, result);
  EXPECT_EQ("404: robots.txt\n", console);
  EXPECT_TRUE(node_->asked().empty());
}

TEST_F(Serving, KeysAreStreamedWithTheirType) {
  const std::string big = pattern(10000);
  node_->put("KSK@typed", metadata_of("Info.Format=text/html\n"), big);
  node_->put("KSK@plain", "", "plain bytes");
  node_->put("KSK@foo", "", "foo");
  // The head goes out with the first piece: also for no piece at all, and
  // once only for a key of several pieces.
  const std::string pieces = pattern(150000);
  node_->put("KSK@empty", "", "");
  node_->put("KSK@pieces", "", pieces);
  struct Case {
    const char* path;
    std::string head;
    std::string body;
  };
  // Info.Format becomes the Content-Type line, and a key without it gets no such line. A name
  // without a key type, such as "foo", is asked for as KSK@foo.
  const Case cases[] = {
      {"KSK@typed",
       "HTTP/1.0 200 OK\nConnection: close\nContent-Length: 10000\nContent-Type: text/html\n\n",
       big},
      {"KSK@plain", "HTTP/1.0 200 OK\nConnection: close\nContent-Length: 11\n\n", "plain bytes"},
      {"KSK@empty", "HTTP/1.0 200 OK\nConnection: close\nContent-Length: 0\n\n", ""},
      {"KSK@pieces", "HTTP/1.0 200 OK\nConnection: close\nContent-Length: 150000\n\n", pieces},
      {"?key=KSK@foo&submit=Go", "HTTP/1.0 200 OK\nConnection: close\nContent-Length: 3\n\n", "foo"},
      {"foo", "HTTP/1.0 200 OK\nConnection: close\nContent-Length: 3\n\n", "foo"},
      // The page's query is not part of the key, "//" inside it included.
      {"KSK@foo?v=2", "HTTP/1.0 200 OK\nConnection: close\nContent-Length: 3\n\n", "foo"},
      {"KSK@foo?u=http://web.test/", "HTTP/1.0 200 OK\nConnection: close\nContent-Length: 3\n\n",
       "foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int result = -1;
    expect_reply(c.head, c.body, ask(c.path, nullptr, &result));
    EXPECT_EQ(0, result);
  }
  std::string console;
  ask("KSK@plain", nullptr, nullptr, &console);
  EXPECT_NE(std::string::npos, console.find("200: KSK@plain\n"));
  for (const std::string& asked : node_->asked()) {
    EXPECT_EQ(std::string::npos, asked.find('?')) << asked;
  }
}

TEST_F(Serving, LargeKeysArriveWholeAndInOrder) {
  // Past the size where a reader thread fills pieces ahead of the sends.
  const std::string big = pattern(3 * 1024 * 1024 + 12345);
  // 3 * 1048576 + 12345 = 3158073 bytes is odd, so with pieces of any even size the last one is
  // short and its true length must be sent.
  node_->put("KSK@large", "", big);
  int result = -1;
  expect_reply("HTTP/1.0 200 OK\nConnection: close\nContent-Length: " +
                   std::to_string(big.size()) + "\n\n",
               big, ask("KSK@large", nullptr, &result));
  EXPECT_EQ(0, result);
}

TEST_F(Serving, ABrowserThatLeavesEndsTheStream) {
  // 16 MiB does not fit in the socket's buffers, so the handler is still sending when the browser
  // closes.
  node_->put("KSK@left", "", pattern(16 * 1024 * 1024));
  node_->put("KSK@after", "", "after");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    std::atomic<bool> returned{false};
    std::string path = "KSK@left";
    testing::internal::CaptureStdout();
    std::thread server([&] {
      browser_link browser{pair[0]};
      gateway_serve("murk", path.data(), nullptr, &browser, *current_gateway_settings());
      returned = true;
    });
    // Reading first makes sure the stream has begun, so the close meets a handler in the middle of
    // its sends.
    EXPECT_EQ(100000u, murk_test::recv_exactly(pair[1], 100000).size());
    close(pair[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!returned && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(returned) << "the gateway kept streaming to a closed browser";
    server.join();
    // The handler's end is closed only after the join: before it, the thread could still send on
    // the descriptor.
    close(pair[0]);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, console.find("200: KSK@left\n"));
  }
  // The gateway still serves afterwards.
  EXPECT_EQ("HTTP/1.0 200 OK\nConnection: close\nContent-Length: 5\n\nafter", ask("KSK@after"));
}

TEST_F(Serving, ARangeLineOnAnOrdinaryKeyIsIgnored) {
  node_->put("KSK@ranged", metadata_of("Info.Format=text/plain\n"), "0123456789");
  EXPECT_EQ("HTTP/1.0 200 OK\nConnection: close\nContent-Length: 10\n"
            "Content-Type: text/plain\n\n0123456789",
            ask("KSK@ranged", "GET / HTTP/1.0\r\nRange: bytes=2-4\r\n\r\n"));
}

TEST_F(Serving, MissingKeysAndSwitchLookalikesGetTheNotFoundPage) {
  int result = 0;
  std::string console;
  EXPECT_EQ(not_found_page, ask("KSK@missing", nullptr, &result, &console));
  EXPECT_EQ(-1, result);
  EXPECT_NE(std::string::npos, console.find("404: KSK@missing\n"));
  // "blockade" is a key, not the block switch.
  EXPECT_EQ(not_found_page, ask("blockade"));
  const auto asked = node_->asked();
  ASSERT_EQ(2u, asked.size());
  EXPECT_EQ("KSK@missing", asked[0]);
  EXPECT_EQ("KSK@blockade", asked[1]);
}

// With missing-documents a document the site lacks is a 404 naming it, not
// the site's default document; with helpful-pages the 404 page says why,
// from what the node answered.
TEST_F(Serving, TheNotFoundPageFollowsTheConfigurationAndTheCause) {
  // The fields close the first part and open a second, so the key holds a document named a.html
  // and one without a name, which is the default document.
  node_->put("KSK@docs",
             metadata_of("Name=a.html\nInfo.Format=text/html\nEndPart\nDocument\n"
                         "Info.Format=text/html\n"),
             "the index");
  const std::string too_long(520, 'k');
  struct Case {
    int missing_documents;
    int helpful_pages;
    const char* path;
    const char* holds;  // in the answer
  };
  // Without missing-documents an unknown name falls back to the default document, as the first row
  // shows; the query "?v=3" is dropped before the name is looked up.
  const Case cases[] = {
      {0, 0, "KSK@docs//b.html", "the index"},
      {0, 0, "KSK@nothing", "unable to find the Murkway page you requested</h3>\n</body>"},
      {1, 0, "KSK@docs//a.html?v=3", "the index"},
      {1, 0, "KSK@docs//b.html", "The site <b>KSK@docs</b> has no document named <b>b.html</b>"},
      {1, 0, "KSK@nothing", "unable to find the Murkway page you requested</h3>\n</body>"},
      {0, 1, "KSK@nothing", "(DataNotFound)"},
      {0, 1, too_long.c_str(), "longer than 511 characters"},
      {1, 1, "KSK@docs//b.html", "<a href=\"http://murk/KSK@docs//\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path).substr(0, 40));
    murk_test::change_gateway_settings([&](gateway_settings& s) {
      s.missing_documents = c.missing_documents;
      s.helpful_pages = c.helpful_pages;
    });
    std::string console;
    const std::string answer = ask(c.path, nullptr, nullptr, &console);
    EXPECT_NE(std::string::npos, answer.find(c.holds)) << answer;
    if (answer.find("404") != std::string::npos) {
      EXPECT_NE(std::string::npos, console.find("404: ")) << console;
    }
  }
  murk_test::change_gateway_settings([](gateway_settings& s) {
    s.missing_documents = 0;
    s.helpful_pages = 0;
  });
}

TEST_F(Serving, KeysOf512CharactersOrMoreAreRefusedUnasked) {
  // 4 + 507 = 511 characters is the longest key that is asked for, 4 + 508 = 512 the shortest one
  // refused. The single entry counted at the end is thus the longest key's.
  const std::string longest = "KSK@" + std::string(507, 'k');
  const std::string too_long = "KSK@" + std::string(508, 'k');
  int result = 0;
  EXPECT_EQ(not_found_page, ask(too_long, nullptr, &result));
  EXPECT_EQ(-1, result);
  EXPECT_TRUE(node_->asked().empty());
  // 511 characters fit and go to the node (which cuts the body it is sent).
  EXPECT_EQ(not_found_page, ask(longest));
  EXPECT_EQ(1u, node_->asked().size());
}

TEST_F(Serving, KeysWithControlBytesAreRefusedUnasked) {
  // Decoded by the router, a line feed would end the URI field of the
  // node's message and write fields of its own.
  testing::internal::CaptureStdout();
  // %0a and %1b become a line feed and an escape only in the router's decoding, so this test goes
  // through gateway_route and not through ask().
  std::string path = "KSK@a%0aHopsToLive=0%0aEndMessage%1b[2J";
  const std::string answer = answer_of(
      [&](int fd) { return static_cast<int>(gateway_route({"murk", 80, path, {}, nullptr}, fd)); });
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(not_found_page, answer);
  EXPECT_TRUE(node_->asked().empty());
  // Each of the three control bytes is logged as "?", so a key can neither start a console line of
  // its own nor send the terminal a control sequence.
  EXPECT_NE(std::string::npos, console.find("404: KSK@a?HopsToLive=0?EndMessage?[2J\n"));
}

// The rewrite doubles the slash after the site, giving SSK@abc/site//page.html; the node is asked
// for the part before the "//", and the rest picks the document by its Name field.
TEST_F(Serving, MapKeysAreOpenedWithTheirSiteAsAPath) {
  node_->put("SSK@abc/site",
             "Version\nRevision=1\nEndPart\nDocument\nName=page.html\n"
             "Info.Format=text/html\nEnd\n",
             "the page");
  EXPECT_EQ("HTTP/1.0 200 OK\nConnection: close\nContent-Length: 8\nContent-Type: text/html\n\nthe page",
            ask("MSK@SSK@abc/site/page.html"));
  const auto asked = node_->asked();
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ("SSK@abc/site", asked[0]);
}

// 15 + 300 = 315 characters stay well under the limit for a key, so it is the rewrite that
// refuses: it takes at most 255 characters after the site's slash.
TEST_F(Serving, OverLongMapKeyRewriteGivesTheNotFoundPage) {
  int result = 0;
  EXPECT_EQ(not_found_page,
            ask("MSK@SSK@k/site/" + std::string(300, 't'), nullptr, &result));
  EXPECT_EQ(-1, result);
  EXPECT_TRUE(node_->asked().empty());
}

// A split file of 0x2000 bytes in two blocks of 4096.
class SplitServing : public Serving {
 protected:
  void SetUp() override {
    Serving::SetUp();
    // Since 4096 is 6 * 676 + 40, the pattern stands 40 places further on in the second block than
    // in the first, so blocks sent in the wrong order cannot pass for the file.
    file_ = pattern(8192);
    node_->put("CHK@block1", "", file_.substr(0, 4096));
    node_->put("CHK@block2", "", file_.substr(4096));
    node_->put("KSK@split",
               metadata_of("SplitFile.Size=2000\nSplitFile.BlockCount=2\n"
                           "SplitFile.Block.1=CHK@block1\n"
                           "SplitFile.Block.2=murkway:CHK@block2\n"
                           "Info.Format=video/mpeg\nInfo.Filename=film.mpg\n"),
               "");
    node_->put("KSK@split-untyped",
               metadata_of("SplitFile.Size=2000\nSplitFile.BlockCount=2\n"
                           "SplitFile.Block.1=CHK@block1\n"
                           "SplitFile.Block.2=CHK@block2\n"),
               "");
    node_->put("KSK@split-absurd",
               metadata_of("SplitFile.Size=2000\nSplitFile.BlockCount=0\n"), "");
  }
  std::string file_;
};

TEST_F(SplitServing, WholeFileGetsTheFullHeaders) {
  expect_reply(
      "HTTP/1.0 200 OK\nConnection: close\nContent-Length: 8192\n"
      "Accept-Ranges: bytes\nContent-Range: 0-8191/8192\n"
      "Content-Disposition: attachment; filename=\"film.mpg\"\n"
      "Content-Type: video/mpeg\n\n",
      file_, ask("KSK@split", "GET / HTTP/1.0\r\nUser-Agent: t\r\n\r\n"));
  // Without Info.Format and Info.Filename both the type and the disposition line are left out
  // rather than sent empty.
  expect_reply(
      "HTTP/1.0 200 OK\nConnection: close\nContent-Length: 8192\n"
      "Accept-Ranges: bytes\nContent-Range: 0-8191/8192\n\n",
      file_, ask("KSK@split-untyped"));
}

TEST_F(SplitServing, RangesGetPartialContent) {
  struct Case {
    const char* range;
    int64_t first;
    int64_t last;
  };
  // 4000-5000 crosses the block border at 4096: 96 bytes come from the first block and 905 from
  // the second, 1001 in all. An end past the file is cut to 8191, so 8000-99999 gives 192 bytes.
  const Case cases[] = {
      {"bytes=100-199", 100, 199},  {"bytes=4000-5000", 4000, 5000},
      {"bytes=0-", 0, 8191},        {"bytes=5000-", 5000, 8191},
      {"bytes=-500", 7692, 8191},   {"bytes=8000-99999", 8000, 8191},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const std::string headers = std::string("GET / HTTP/1.0\r\nRange: ") + c.range + "\r\n\r\n";
    const std::string head =
        "HTTP/1.0 206 Partial Content\nConnection: close\nContent-Length: " +
        std::to_string(c.last - c.first + 1) + "\nAccept-Ranges: bytes\n" +
        "Content-Range: bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) +
        "/8192\nContent-Disposition: attachment; filename=\"film.mpg\"\n"
        "Content-Type: video/mpeg\n\n";
    expect_reply(head,
                 file_.substr(static_cast<size_t>(c.first),
                              static_cast<size_t>(c.last - c.first + 1)),
                 ask("KSK@split", headers.c_str()));
  }
}

TEST_F(SplitServing, RangesPastTheEndAreNotSatisfiable) {
  for (const char* range : {"bytes=8192-", "bytes=9000-9100", "bytes=-0"}) {
    SCOPED_TRACE(range);
    const std::string headers = std::string("Range: ") + range + "\r\n\r\n";
    int result = -1;
    EXPECT_EQ(
        "HTTP/1.0 416 Range Not Satisfiable\nConnection: close\nContent-Length: 0\n"
        "Accept-Ranges: bytes\nContent-Range: bytes */8192\n\n",
        ask("KSK@split", headers.c_str(), &result));
    // A refused range counts as served, unlike a missing key, whose result is -1.
    EXPECT_EQ(0, result);
  }
}

TEST_F(SplitServing, AnAbsurdManifestGetsTheNotFoundPageAlone) {
  int result = 0;
  std::string console;
  // The answer must be the 404 page with nothing before it, so the manifest has to be checked
  // before any head is sent or a "200: " line is logged.
  EXPECT_EQ(not_found_page, ask("KSK@split-absurd", nullptr, &result, &console));
  EXPECT_EQ(-1, result);
  EXPECT_NE(std::string::npos, console.find("404: KSK@split-absurd\n"));
  EXPECT_EQ(std::string::npos, console.find("200: "));
}

}  // namespace
