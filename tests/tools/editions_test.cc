// Editions end to end: murkput -d --edition puts a folder at the key of the
// period that holds now (or --at TIME) and the date-based redirect at KEY
// once; murkgate reads the edition of its own clock, and with
// edition-fallback the newest earlier one when that is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using murk_test::mwp_get;
using murk_test::TempDir;
using namespace std::chrono_literals;

constexpr long long day_s = 86400;

long long now_s() { return static_cast<long long>(std::time(nullptr)); }

// The lines of text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// What murkput printed for an edition: its time and key, and KEY last.
struct PutEdition {
  int status = -1;
  std::string when;  // "1970-01-01 01:40:00 UTC"
  std::string key;   // the edition's key
  std::string out;
  std::string err;
};

class Editions : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = murk_test::start_murknode(dir_);
    ASSERT_TRUE(node_.process != nullptr) << "murknode did not start";
  }

  // A folder with an index.html of body, made once per body.
  std::string site(const std::string& body) {
    const std::string folder = dir_.file("site-" + std::to_string(sites_++));
    EXPECT_EQ(0, ::mkdir(folder.c_str(), 0755));
    murk_test::write_file(folder + "/index.html", body);
    return folder;
  }

  // murkput -d FOLDER --edition, with options before KEY.
  PutEdition put(const std::string& folder, std::vector<std::string> options,
                 const std::string& key) {
    std::vector<std::string> args = {"-n", "127.0.0.1", "-p", std::to_string(node_.port), "-d",
                                     folder, "--edition"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(key);
    PutEdition result;
    result.status = murk_test::run_murkput(args, &result.out, &result.err);
    const std::vector<std::string> lines = lines_of(result.out);
    const std::string head = "edition of ";
    if (lines.size() == 2 && lines[0].rfind(head, 0) == 0 && lines[0].find(": ") != std::string::npos) {
      const size_t colon = lines[0].find(": ");
      result.when = lines[0].substr(head.size(), colon - head.size());
      result.key = lines[0].substr(colon + 2);
    }
    return result;
  }

  // The body murkgate at port serves for path, or the whole answer when it
  // is not a 200.
  static std::string body_of(int port, const std::string& path) {
    const std::string answer =
        murk_test::http_exchange(port, "GET http://murk/" + path + " HTTP/1.0\r\n\r\n");
    const size_t end = answer.find("\n\n");
    if (answer.rfind("HTTP/1.0 200 OK\n", 0) != 0 || end == std::string::npos) return answer;
    return answer.substr(end + 2);
  }

  TempDir dir_;
  murk_test::RunningNode node_;
  int sites_ = 0;
};

// The first run puts the redirect and the edition of its time; a run in the
// same period puts nothing and says so; the next period's run adds its
// edition and keeps the redirect. What is not an edition's key, or has a
// redirect of another increment, is refused.
TEST_F(Editions, EachPeriodGetsOneEditionBehindOneRedirect) {
  const std::string redirect =
      "Version\nRevision=1\nEndPart\nDocument\nDateRedirect.Target=KSK@news\n"
      "DateRedirect.Increment=3c\nEnd\n";
  PutEdition first = put(site("<p>first</p>"), {"--increment", "60", "--at", "6000"}, "KSK@news");
  ASSERT_EQ(0, first.status) << first.err;
  EXPECT_EQ("edition of 1970-01-01 01:40:00 UTC: KSK@1770-news\nKSK@news\n", first.out);
  EXPECT_EQ("", first.err);
  EXPECT_EQ(redirect, mwp_get(node_.port, "KSK@news").metadata);
  EXPECT_NE(std::string::npos,
            mwp_get(node_.port, "KSK@1770-news").metadata.find("\nName=index.html\n"));

  // The same period: refused before anything is put.
  const PutEdition again = put(site("<p>again</p>"), {"--increment", "60", "--at", "6059"}, "KSK@news");
  EXPECT_EQ(1, again.status);
  EXPECT_EQ("", again.out);
  EXPECT_EQ("murkput: the edition of 1970-01-01 01:40:00 UTC is in the node already "
            "(KSK@1770-news): the next one can be inserted from 1970-01-01 01:41:00 UTC\n",
            again.err);

  const PutEdition next = put(site("<p>next</p>"), {"--increment", "60", "--at", "6060"}, "KSK@news");
  ASSERT_EQ(0, next.status) << next.err;
  EXPECT_EQ("KSK@17ac-news", next.key);
  EXPECT_EQ(redirect, mwp_get(node_.port, "KSK@news").metadata);

  // What murkgate serves for each: the edition's own index.
  TempDir gate_dir;
  const murk_test::RunningGateway gate = murk_test::start_murkgate(gate_dir, node_.port, "");
  ASSERT_TRUE(gate.process);
  EXPECT_EQ("<p>first</p>", body_of(gate.port, "KSK@1770-news//"));
  EXPECT_EQ("<p>next</p>", body_of(gate.port, "KSK@17ac-news//"));

  std::string out, err;
  ASSERT_EQ(0, murk_test::run_murkput({"-n", "127.0.0.1", "-p", std::to_string(node_.port), "-d",
                                       site("<p>plain</p>"), "KSK@plain"},
                                      &out, &err))
      << err;
  struct Refusal {
    const char* name;
    std::vector<std::string> options;
    const char* key;
    std::string reason;
  };
  const Refusal refusals[] = {
      {"another increment", {"--at", "6000"}, "KSK@news",
       "murkput: KSK@news is a date-based redirect with an increment of 60 s, not 86400 s: give "
       "--increment 60\n"},
      {"a site already", {}, "KSK@plain",
       "murkput: KSK@plain holds something other than a date-based redirect: editions need a "
       "key of their own\n"},
      {"a content key", {}, "CHK@",
       "murkput: editions need a KSK@name or SSK@key/name key, not 'CHK@'\n"},
      {"a path", {}, "KSK@news//index.html",
       "murkput: editions need a KSK@name or SSK@key/name key, not 'KSK@news//index.html'\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const PutEdition refused = put(site("<p>refused</p>"), r.options, r.key);
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ(r.reason, refused.err);
  }

  // Re-putting a plain site keeps it, and says how a changing site is
  // published.
  ASSERT_EQ(0, murk_test::run_murkput({"-n", "127.0.0.1", "-p", std::to_string(node_.port), "-d",
                                       site("<p>plain again</p>"), "KSK@plain"},
                                      &out, &err));
  EXPECT_EQ("murkput: KSK@plain was already in the node (KeyCollision) and keeps what was first "
            "inserted there; to publish a site that changes, insert editions: murkput -d FOLDER "
            "--edition KEY\n",
            err);
  EXPECT_EQ("<p>plain</p>", body_of(gate.port, "KSK@plain//"));
}

// murkgate reads the edition of its own clock. With an increment of 2 s,
// editions are put for the next half minute; the one served lies between
// the clock before and after the request, and once the clock has passed a
// boundary the next request gets a later one.
TEST_F(Editions, MurkgateFollowsTheClockAcrossABoundary) {
  const long long first = now_s() / 2 * 2;
  for (long long start = first; start < first + 30; start += 2) {
    const PutEdition put_one = put(site("edition " + std::to_string(start)),
                                   {"--increment", "2", "--at", std::to_string(start)}, "KSK@tick");
    ASSERT_EQ(0, put_one.status) << put_one.err;
  }
  TempDir gate_dir;
  const murk_test::RunningGateway gate = murk_test::start_murkgate(gate_dir, node_.port, "");
  ASSERT_TRUE(gate.process);
  const auto read_edition = [&](long long* served) {
    const long long before = now_s() / 2 * 2;
    const std::string body = body_of(gate.port, "KSK@tick//");
    const long long after = now_s() / 2 * 2;
    ASSERT_EQ(0u, body.rfind("edition ", 0)) << body;
    *served = std::stoll(body.substr(8));
    EXPECT_LE(before, *served);
    EXPECT_GE(after, *served);
  };
  long long earlier = 0;
  read_edition(&earlier);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (now_s() / 2 * 2 <= earlier && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  long long later = 0;
  read_edition(&later);
  EXPECT_LT(earlier, later);
}

// A day without an edition: with edition-fallback N the newest of the N
// editions before today's is served and named on the console; further back
// than N, or without the directive, it is the 404 page. (Editions two and
// three days back: a midnight during the test moves both one day further,
// which changes none of the outcomes.)
TEST_F(Editions, MurkgateFallsBackToTheNewestEarlierEdition) {
  const PutEdition three = put(site("three days back"), {"--at", std::to_string(now_s() - 3 * day_s)},
                               "KSK@daily");
  ASSERT_EQ(0, three.status) << three.err;
  const PutEdition two = put(site("two days back"), {"--at", std::to_string(now_s() - 2 * day_s)},
                             "KSK@daily");
  ASSERT_EQ(0, two.status) << two.err;

  TempDir gate_dir;
  const murk_test::RunningGateway gate =
      murk_test::start_murkgate(gate_dir, node_.port, "edition-fallback 3\n");
  ASSERT_TRUE(gate.process);
  EXPECT_EQ("two days back", body_of(gate.port, "KSK@daily//"));
  EXPECT_TRUE(gate.process->wait_for_output(
      " not found, serving the edition of " + two.when + " (" + two.key + "//)\n", 10s))
      << gate.process->describe();
  EXPECT_EQ("two days back", body_of(gate.port, "KSK@daily//index.html"));

  for (const char* rc : {"edition-fallback 1\n", ""}) {
    SCOPED_TRACE(rc);
    TempDir other_dir;
    const murk_test::RunningGateway other = murk_test::start_murkgate(other_dir, node_.port, rc);
    ASSERT_TRUE(other.process);
    EXPECT_EQ(0u, murk_test::http_exchange(other.port, "GET http://murk/KSK@daily// HTTP/1.0\r\n\r\n")
                      .rfind("HTTP/1.0 404 ", 0));
  }
}

}  // namespace
