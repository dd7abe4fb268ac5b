// The node gateway seen from a browser: murknode holds small fixtures (put
// with a hand-made ClientPut), murkgate runs from a temporary folder, and each
// request is one raw HTTP/1.0 exchange through it.
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gateway_pages.h"
#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace murk_test;

// Checks what the gateway answers to a browser, mostly by comparing whole replies, heads included,
// with expected text. The fixture puts its keys into one node, starts one murkgate on it and
// shares both with its tests, so a test there must leave keys and blocking as it found them.
// put_key returns the URIs that later metadata refers to, which fixes the order of the puts; get
// then sends one request and returns the raw answer. Some tests also wait for the line murkgate
// prints about a request. The last two tests need other command-line options and start a node and
// gateway of their own.
constexpr char text_head[] = "HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html\n\n";

// A single key's answer: its head carries the data length.
std::string key_answer(const std::string& body, const std::string& type = "") {
  // Lines end in a bare newline and callers compare the whole string, so the order of the head
  // lines counts. key_answer("plain bytes") has Content-Length: 11 and, with the type left empty,
  // no Content-Type line at all.
  std::string answer =
      "HTTP/1.0 200 OK\nConnection: close\nContent-Length: " + std::to_string(body.size()) + "\n";
  if (!type.empty()) answer += "Content-Type: " + type + "\n";
  return answer + "\n" + body;
}
constexpr char alert_status[] = "HTTP/1.0 403 Access Denied\n";

// Each entry must end in its own newline, because the next "EndPart" or the closing "End" is
// appended straight after it. One entry "Info.Format=text/html\n" gives the lines Version,
// Revision=1, EndPart, Document, Info.Format=text/html, End.
std::string metadata_of(const std::vector<std::string>& documents) {
  std::string text = "Version\nRevision=1\n";
  for (const std::string& fields : documents) text += "EndPart\nDocument\n" + fields;
  return text + "End\n";
}

// Inserts a key with ClientPut and returns the URI the node gives it, or ""
// (with the node's reply in the failure message) when it refuses.
std::string put_key(int node_port, const std::string& uri, const std::string& metadata,
                    const std::string& data) {
  const std::string reply = mwp_put(node_port, uri, metadata, data);
  // rfind with position 0 tests only the start of the reply. A collision counts as success too,
  // and its reply is searched for the URI in the same way.
  if (reply.rfind("Success\n", 0) != 0 && reply.rfind("KeyCollision\n", 0) != 0) {
    ADD_FAILURE() << "put " << uri << ": " << reply;
    return "";
  }
  // The leading newline makes the match start at a line of its own; "\nURI=" is 5 characters,
  // hence the 5 below. A reply without such a line gives "" with no failure recorded here, so
  // callers have to check for "".
  const size_t line = reply.find("\nURI=");
  if (line == std::string::npos) return "";
  const size_t from = line + 5;
  // If no newline follows, the length becomes huge and substr stops at the end of the reply.
  return reply.substr(from, reply.find('\n', from) - from);
}

// The start of the period a date-based redirect picks, as the library
// computes it: now - ((now - offset) mod increment).
long date_base(long now, long offset, long increment) {
  // The result is the latest offset + n * increment that is not after now. With now 100000, offset
  // 3600 and increment 86400, the remainder is 10000 and the result 90000, which is 3600 + 86400.
  return now - ((now - offset) % increment);
}

// Compares the header block exactly and the body by size and content, so a
// failure shows headers rather than pages of body bytes.
void expect_reply(const std::string& head, const std::string& body, const std::string& answer) {
  // The head keeps its blank line, so a missing one shows up as a difference. Without any blank
  // line the whole answer counts as head and the body as empty.
  const size_t end = answer.find("\n\n");
  const std::string got_head = end == std::string::npos ? answer : answer.substr(0, end + 2);
  const std::string got_body = end == std::string::npos ? "" : answer.substr(end + 2);
  EXPECT_EQ(head, got_head);
  EXPECT_EQ(body.size(), got_body.size());
  EXPECT_TRUE(body == got_body) << "the bodies differ";
}

// Each line in headers must end in "\r\n", since the blank line that closes the request follows
// directly. The target goes out unchanged, so a caller can pass a full URL as to a proxy or a bare
// path as to a server.
std::string get(int port, const std::string& target, const std::string& headers = "") {
  return http_exchange(port, "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n");
}

// A web server on 127.0.0.2 that answers every request with one page.
std::unique_ptr<ScriptedPeer> start_web_server() {
  return std::make_unique<ScriptedPeer>(
      [](int fd, int) {
        std::string request;
        for (;;) {
          std::string line = recv_line(fd);
          if (line.empty() || line == "\r\n" || line == "\n") break;
          request += line;
        }
        // No Content-Length is sent, so by HTTP/1.0 rules the body runs until the connection
        // closes.
        send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfrom the web\n");
      },
      "127.0.0.2");
}

class Gateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The node comes first: the puts and murkgate both need its port.
    dir_ = std::make_unique<TempDir>();
    node_ = std::make_unique<RunningNode>(start_murknode(*dir_));
    ASSERT_TRUE(node_->process) << "murknode did not start";
    const int port = node_->port;

    // One key with a type and one without metadata, because the answer has a Content-Type line
    // only for the first.
    ASSERT_NE("", put_key(port, "KSK@e2e-typed", metadata_of({"Info.Format=text/html\n"}),
                          "<p>typed</p>\n"));
    ASSERT_NE("", put_key(port, "KSK@e2e-plain", "", "plain bytes"));

    // A CHK's URI is known only from the reply to its put, so the target goes in before the
    // redirect that names it. The redirect key holds no data; bytes and type both come from the
    // target.
    const std::string target = put_key(
        port, "CHK@", metadata_of({"Info.Format=text/plain\n"}), "redirected bytes");
    ASSERT_NE("", target);
    ASSERT_NE("", put_key(port, "KSK@e2e-redirect",
                          metadata_of({"Redirect.Target=" + target + "\n"}), ""));

    // The index has no type of its own and gets text/html from the site's document. The second
    // document has no Name, so it answers for names the first does not match, and its type comes
    // from the fallback key itself.
    const std::string index = put_key(port, "CHK@", "", "the index page");
    const std::string fallback = put_key(
        port, "CHK@", metadata_of({"Info.Format=text/html\n"}), "the fallback page");
    ASSERT_NE("", index);
    ASSERT_NE("", fallback);
    ASSERT_NE("", put_key(port, "KSK@e2e-site",
                          metadata_of({"Name=index.html\nInfo.Format=text/html\n"
                                       "Redirect.Target=" + index + "\n",
                                       "Redirect.Target=" + fallback + "\n"}),
                          ""));

    // Here the named document has no redirect: the page is the data of the map key itself.
    ASSERT_NE("", put_key(port, "SSK@e2epub/site",
                          metadata_of({"Name=page.html\nInfo.Format=text/html\n"}),
                          "the map page"));

    // Both the current and the next period, so a boundary passed between
    // here and the request still finds its key.
    ASSERT_NE("", put_key(port, "KSK@e2e-daily",
                          metadata_of({"DateRedirect.Target=KSK@e2e-news\n"
                                       "DateRedirect.Offset=e10\n"}),
                          ""));
    // The offset e10 in the metadata is hexadecimal for 3600. No increment is given there, and the
    // keys below rely on one of 86400 seconds, a day.
    const long now = static_cast<long>(std::time(nullptr));
    for (long base : {date_base(now, 3600, 86400), date_base(now, 3600, 86400) + 86400}) {
      char key[64];
      // The period's start goes before the target's name in hexadecimal: a base of 90000 would
      // give KSK@15f90-e2e-news.
      std::snprintf(key, sizeof key, "KSK@%lx-e2e-news", base);
      ASSERT_NE("", put_key(port, key, "", "today's news"));
    }

    gateway_dir_ = std::make_unique<TempDir>();
    gate_ = std::make_unique<RunningGateway>(start_murkgate(*gateway_dir_, port, ""));
    ASSERT_TRUE(gate_->process);
    // The process exists before it listens, and a request sent too early would fail.
    ASSERT_TRUE(wait_for_port(gate_->port, 20s)) << gate_->process->describe();
  }
  static void TearDownTestSuite() {
    // Reverse order of the setup: the gateway goes before its folder and before the node it uses.
    gate_.reset();
    gateway_dir_.reset();
    node_.reset();
    dir_.reset();
  }
  void TearDown() override {
    // gate_ is empty if the setup stopped early. It is created after node_, so when it is set
    // node_ can be used without a check.
    if (HasFailure() && gate_ && gate_->process) {
      std::fprintf(stderr, "%s\n%s\n", gate_->process->describe().c_str(),
                   node_->process->describe().c_str());
    }
  }
  static int port() { return gate_->port; }

  // Static because the suite's setup is static and googletest makes a new Gateway object for each
  // test.
  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<RunningNode> node_;
  static std::unique_ptr<TempDir> gateway_dir_;
  static std::unique_ptr<RunningGateway> gate_;
};

std::unique_ptr<TempDir> Gateway::dir_;
std::unique_ptr<RunningNode> Gateway::node_;
std::unique_ptr<TempDir> Gateway::gateway_dir_;
std::unique_ptr<RunningGateway> Gateway::gate_;

TEST_F(Gateway, EmptyPathsGiveTheGatewayPage) {
  // Without "leak-check" the page leaves out the check's frame.
  const std::string page = gateway_page_as_sent(read_file(gate_->dir + "/gateway.html"), false);
  // Makes sure the expected text really is the page with the key form, so the comparisons below
  // cannot pass on an empty file.
  ASSERT_NE(std::string::npos, page.find("name=\"key\""));
  for (const char* target : {"http://murk/", "http://murk//", "http://murk/gloamer/",
                             "http://murk.murkdns/", "/"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(text_head + page, get(port(), target));
  }
}

TEST_F(Gateway, KeysAreServedWithTheirDocumentsType) {
  struct Case {
    const char* target;
    std::string answer;
  };
  // The cases vary how a key is named (in the path, in the query, with %40 for "@", without KSK@)
  // and how it is resolved: directly, by redirect, by document name, through a map or by date.
  const Case cases[] = {
      {"http://murk/KSK@e2e-typed", key_answer("<p>typed</p>\n", "text/html")},
      {"http://murk/KSK@e2e-plain", key_answer("plain bytes")},
      {"http://murk/?key=KSK@e2e-typed&submit=Go", key_answer("<p>typed</p>\n", "text/html")},
      {"http://murk/KSK%40e2e-plain", key_answer("plain bytes")},
      {"/KSK@e2e-plain", key_answer("plain bytes")},
      {"http://localhost:3128/e2e-plain", key_answer("plain bytes")},
      {"http://otherhost:8888/KSK@e2e-plain", key_answer("plain bytes")},
      {"http://murk/KSK@e2e-redirect", key_answer("redirected bytes", "text/plain")},
      {"http://murk/KSK@e2e-site//index.html", key_answer("the index page", "text/html")},
      {"http://murk/KSK@e2e-site//missing.html", key_answer("the fallback page", "text/html")},
      {"http://murk/MSK@SSK@e2epub/site/page.html", key_answer("the map page", "text/html")},
      {"http://murk/KSK@e2e-daily", key_answer("today's news")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.answer, get(port(), c.target));
  }
  // The console line is waited for, as it may arrive after the answer.
  EXPECT_TRUE(gate_->process->wait_for_output("200: KSK@e2e-typed\n", 5s));
}

TEST_F(Gateway, UnknownKeysAndRobotsGetTheNotFoundPage) {
  // "blockade" only begins like the "block" switch and must be looked up as a key. KSK@e2e-plain
  // exists but has no metadata, so asking for a document in it finds nothing.
  for (const char* target : {"http://murk/KSK@e2e-nothing", "http://murk/robots.txt",
                             "http://murk/blockade", "http://murk/KSK@e2e-plain//page.html",
                             // cut at the NUL ("%zz" decodes to one too) it
                             // would be another key
                             "http://murk/KSK@e2e-plain%00.html", "http://murk/KSK@e2e-plain%zz"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(not_found_page, get(port(), target));
  }
  EXPECT_TRUE(gate_->process->wait_for_output("404: robots.txt\n", 5s));
  EXPECT_TRUE(gate_->process->wait_for_output("404: KSK@e2e-nothing\n", 5s));
}

TEST_F(Gateway, PseudoDnsHostsGetTheNotice) {
  for (const char* target : {"http://www.mysite.murk/index.html", "http://mysite.murk/"}) {
    SCOPED_TRACE(target);
    const std::string answer = get(port(), target);
    EXPECT_EQ(0u, answer.find("HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html\n\n"
                              "<html><head><title>Gloamer User Update</title>\n"));
    EXPECT_NE(std::string::npos,
              answer.find("<a href=\"http://127.0.0.1:8888/gloamer/mysite//\">"
                          "http://127.0.0.1:8888/gloamer/mysite//</a></b>\n"));
  }
  EXPECT_TRUE(gate_->process->wait_for_output("200: murkway:KSK@gloamer/mysite\n", 5s));
}

TEST_F(Gateway, OrdinaryHostsAreRefusedWhileBlockingIsOn) {
  // Hosts compare case-sensitively; without "-w" nothing switches blocking off.
  for (const char* target : {"http://MURK/KSK@e2e-plain", "http://LocalHost/",
                             "http://127.0.0.2:9/x", "http://murk/noblock?",
                             "http://murk/noblock?anything"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(0u, get(port(), target).find(alert_status));
  }
  // The status is the same for both refusals, so the page text tells a blocked host from a wrong
  // password.
  EXPECT_NE(std::string::npos, get(port(), "http://127.0.0.2:9/x").find(alert_text));
  EXPECT_NE(std::string::npos, get(port(), "http://murk/noblock?").find(wrong_password_text));
  // The same address once more, after the failed attempts to switch blocking off: it must still be
  // refused.
  EXPECT_NE(std::string::npos, get(port(), "http://127.0.0.2:9/x").find(alert_text));
}

TEST_F(Gateway, OverLongHostsAreRefused) {
  // The length is merely well over the limit; the test does not pin where the limit lies.
  const std::string host(200, 'h');
  EXPECT_EQ("HTTP/1.0 400 Invalid header received from browser\n\n",
            get(port(), "http://" + host + "/x"));
  EXPECT_TRUE(gate_->process->wait_for_output("murkgate: panic: host too long\n", 5s, true));
  // The gateway still answers afterwards.
  EXPECT_EQ(key_answer("plain bytes"), get(port(), "http://murk/KSK@e2e-plain"));
}

// Split files: a manifest of two CHK blocks put by hand.
TEST_F(Gateway, SplitFilesAnswerWholeFilesRangesAndRefusals) {
  std::string file(6000, '\0');
  // The pattern repeats every 23 bytes, which does not divide the block size: 4096 % 23 is 2, so
  // the second block starts with 'C', not 'A'. Swapped or shifted blocks therefore change the
  // content.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('A' + i % 23);
  const std::string first = put_key(node_->port, "CHK@", "", file.substr(0, 4096));
  const std::string second = put_key(node_->port, "CHK@", "", file.substr(4096));
  ASSERT_NE("", first);
  ASSERT_NE("", second);
  // Metadata numbers are hexadecimal: 1770 is 6000, made of a block of 4096 bytes and one of 1904.
  ASSERT_NE("", put_key(node_->port, "KSK@e2e-split",
                        metadata_of({"SplitFile.Size=1770\nSplitFile.BlockCount=2\n"
                                     "SplitFile.Block.1=" + first + "\nSplitFile.Block.2=" +
                                     second + "\nInfo.Format=application/octet-stream\n"}),
                        ""));
  expect_reply(
      "HTTP/1.0 200 OK\nConnection: close\nContent-Length: 6000\nAccept-Ranges: bytes\n"
      "Content-Range: 0-5999/6000\nContent-Type: application/octet-stream\n\n",
      file, get(port(), "http://murk/KSK@e2e-split"));
  // Both ends of a range count, so 4000-4199 is 200 bytes. It crosses the block boundary: 96 bytes
  // come from the first block and 104 from the second.
  expect_reply(
      "HTTP/1.0 206 Partial Content\nConnection: close\nContent-Length: 200\n"
      "Accept-Ranges: bytes\nContent-Range: bytes 4000-4199/6000\n"
      "Content-Type: application/octet-stream\n\n",
      file.substr(4000, 200),
      get(port(), "http://murk/KSK@e2e-split", "Range: bytes=4000-4199\r\n"));
  // A range without a start asks for the last bytes: 6000 - 10 gives 5990.
  expect_reply(
      "HTTP/1.0 206 Partial Content\nConnection: close\nContent-Length: 10\n"
      "Accept-Ranges: bytes\nContent-Range: bytes 5990-5999/6000\n"
      "Content-Type: application/octet-stream\n\n",
      file.substr(5990), get(port(), "http://murk/KSK@e2e-split", "Range: bytes=-10\r\n"));
  // The last byte is 5999, so a range from 6000 lies wholly outside. The answer has no body but
  // still tells the size.
  EXPECT_EQ(
      "HTTP/1.0 416 Range Not Satisfiable\nConnection: close\nContent-Length: 0\n"
      "Accept-Ranges: bytes\nContent-Range: bytes */6000\n\n",
      get(port(), "http://murk/KSK@e2e-split", "Range: bytes=6000-\r\n"));
}

// Web blocking with a "-w" password, on a murkgate of its own.
TEST(GatewayBlocking, TheSwitchesLetTheWebThroughAndStopItAgain) {
  TempDir dir;
  RunningNode node = start_murknode(dir);
  ASSERT_TRUE(node.process);
  TempDir gate_dir;
  RunningGateway gate = start_murkgate(gate_dir, node.port, "", {"-w", "Open Sesame"});
  ASSERT_TRUE(gate.process);
  ASSERT_TRUE(wait_for_port(gate.port, 20s)) << gate.process->describe();
  std::unique_ptr<ScriptedPeer> web = start_web_server();
  const std::string page = "http://127.0.0.2:" + std::to_string(web->port()) + "/page";

  EXPECT_NE(std::string::npos, get(gate.port, page).find(alert_text));
  // No connection at all shows that the refusal comes before the gateway contacts the server.
  EXPECT_EQ(0, web->connections());

  struct Step {
    const char* target;
    const char* expect;  // found in the answer
  };
  // The order matters, as each step runs in the state the one before it left. The password is
  // compared with its letter case and in full, ends at "&", and is decoded first: %65 is "e", so
  // the last switch is spelled correctly.
  const Step steps[] = {
      {"http://murk/noblock?open%20sesame", wrong_password_text},
      {"http://murk/noblock?Open%20Sesam", wrong_password_text},
      {page.c_str(), alert_text},
      {"http://murk/noblock?Open%20Sesame&from=page", "Web blocking is <b>OFF</b>"},
      {page.c_str(), "from the web\n"},
      {"http://murk/block?Open%20Sesam%65", "Web blocking is <b>ON</b>"},
      {page.c_str(), alert_text},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.target);
    const std::string answer = get(gate.port, step.target);
    EXPECT_NE(std::string::npos, answer.find(step.expect)) << answer;
    if (std::string(step.expect).find("Web blocking") != std::string::npos) {
      EXPECT_EQ(0u, answer.find(settings_head));
    }
  }
  // Of the four requests for the page, only the one made while blocking was off may have reached
  // the server.
  EXPECT_EQ(1, web->connections());
  const std::string all = gate.process->output() + gate.process->errors();
  // Searching for the last word alone finds the password whether its blank was printed as a space
  // or as %20.
  EXPECT_EQ(std::string::npos, all.find("Sesame")) << "the password reached the console";
  // A plain TEST has no fixture whose TearDown would print this.
  if (HasFailure()) std::fprintf(stderr, "%s\n", gate.process->describe().c_str());
}

TEST(GatewayPage, AMissingPageFileGivesTheNotFoundPage) {
  TempDir dir;
  RunningNode node = start_murknode(dir);
  ASSERT_TRUE(node.process);
  TempDir gate_dir;
  const std::string missing = gate_dir.file("no-such-page.html");
  RunningGateway gate = start_murkgate(gate_dir, node.port, "", {"-g", missing});
  ASSERT_TRUE(gate.process);
  // A missing page file must not keep the gateway from starting.
  ASSERT_TRUE(wait_for_port(gate.port, 20s)) << gate.process->describe();
  EXPECT_EQ(not_found_page, get(gate.port, "http://murk/"));
  EXPECT_TRUE(gate.process->wait_for_output("Can't find default page at '" + missing + "'\n", 5s));
  // The 404 line names the file's path, where other requests show the key.
  EXPECT_TRUE(gate.process->wait_for_output("404: " + missing + "\n", 5s));
}

}  // namespace
