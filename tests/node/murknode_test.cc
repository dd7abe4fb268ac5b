// murknode end to end: the real binary on 127.0.0.1, spoken to over MWP by
// the test kit's own client (tests/support/mwp_client.h). Covers the replies
// murkgate's library reads, the fault and pacing options, persistence,
// concurrency and the bad input a node must survive.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/test_data.h"

namespace node_test {
namespace {

using namespace std::chrono_literals;
using murk_test::ask;
using murk_test::get_message;
using murk_test::hello_message;
using murk_test::hex;
using murk_test::id_bytes;
using murk_test::mwp_exchange;
using murk_test::mwp_exchange_half_closed;
using murk_test::NodeAnswer;
using murk_test::parse_answer;
using murk_test::Process;
using murk_test::put_message;
using murk_test::RunningNode;
using murk_test::TempDir;

constexpr std::string_view node_hello = "NodeHello\nProtocol=1.2\nNode=murknode,1.0\nEndMessage\n";
constexpr std::string_view simple_metadata =
    "Version\nRevision=1\nEndPart\nDocument\nInfo.Format=text/plain\nEnd\n";

// Bytes that look like protocol text too, so a payload never parses by luck.
std::string sample_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes;
  bytes.reserve(size);
  const std::string_view words[] = {"DataChunk\n", "EndMessage\n", "Length=ff\n", "\n", "\0"};
  while (bytes.size() < size) {
    if (generator() % 8 == 0) {
      bytes += words[generator() % 5];
    } else {
      bytes += static_cast<char>(generator());
    }
  }
  bytes.resize(size);
  return bytes;
}

std::vector<std::string> store_files(const std::string& store) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(store.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
  }
  return names;
}

bool has_temporary_files(const std::string& store) {
  const auto names = store_files(store);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return name.rfind("tmp-", 0) == 0; });
}

// The descriptors a process holds, from /proc: the node's own, and a socket
// (with any temporary file) per connection it is still serving.
int descriptor_count(pid_t pid) {
  int count = 0;
  if (DIR* listing = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(listing);
  }
  return count;
}

class NodeTest : public ::testing::Test {
 protected:
  // Starts a node with options on store, by default a fresh folder; fails the
  // test when it does not come up. The node runs until the test ends, and
  // its output is shown when the test failed.
  RunningNode& start(const std::vector<std::string>& options = {}, const std::string& store = "") {
    const std::string folder =
        store.empty() ? dir_.file("store" + std::to_string(nodes_.size() + 1)) : store;
    RunningNode& node = nodes_.emplace_back(murk_test::start_murknode(dir_, options, folder));
    EXPECT_TRUE(node.process && node.process->running())
        << (node.process ? node.process->describe() : "no process");
    return node;
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const RunningNode& node : nodes_) {
      if (node.process) std::cerr << node.process->describe();
    }
  }

  TempDir dir_;
  std::deque<RunningNode> nodes_;
};

TEST_F(NodeTest, AnswersHelloWithNodeHello) {
  RunningNode& node = start();
  ASSERT_TRUE(node.process);
  EXPECT_EQ(node_hello, mwp_exchange(node.port, hello_message()));
  const std::string ready = node.process->output();
  EXPECT_EQ(
      ready.substr(0, ready.find('\n') + 1),
      "murknode: ready on 127.0.0.1:" + std::to_string(node.port) + ", store " + node.store + "\n");
}

// The payload must arrive whole and in order whatever the chunk size, with
// every chunk but the last exactly the chunk size and lengths in lower-case
// hex; metadata comes first and is counted in DataLength.
TEST_F(NodeTest, PutThenGetAcrossChunkSizes) {
  const std::string data = sample_bytes(40000, 1);
  const std::string metadata(simple_metadata);
  for (const char* chunk : {"1", "7", "4096", "16384", "65536"}) {
    SCOPED_TRACE(std::string("chunk size ") + chunk);
    RunningNode& node = start({"--chunk-size", chunk});
    ASSERT_TRUE(node.process);
    const NodeAnswer plain = ask(node.port, put_message("KSK@plain", "", data));
    EXPECT_EQ("Success\nURI=KSK@plain\nEndMessage\n", plain.text);
    const NodeAnswer with_meta = ask(node.port, put_message("KSK@meta", metadata, data));
    EXPECT_EQ("Success\nURI=KSK@meta\nEndMessage\n", with_meta.text);

    struct Case {
      const char* uri;
      std::string expected;
      std::string header;
    };
    const Case cases[] = {
        {"KSK@plain", data, "DataFound\nDataLength=9c40\nEndMessage\n"},
        {"KSK@meta", metadata + data,
         "DataFound\nDataLength=" + hex(metadata.size() + data.size()) +
             "\nMetadataLength=" + hex(metadata.size()) + "\nEndMessage\n"},
    };
    const size_t chunk_size = std::stoul(chunk);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.uri);
      const NodeAnswer got = ask(node.port, get_message(c.uri));
      EXPECT_EQ("", got.trouble);
      EXPECT_EQ(c.header, got.text);
      EXPECT_FALSE(got.truncated);
      EXPECT_TRUE(got.payload == c.expected) << "payload differs";
      const size_t count = (c.expected.size() + chunk_size - 1) / chunk_size;
      ASSERT_EQ(count, got.chunk_lengths.size());
      EXPECT_EQ(hex(std::min(chunk_size, c.expected.size())), got.chunk_lengths.front());
      EXPECT_EQ(hex(c.expected.size() - (count - 1) * chunk_size), got.chunk_lengths.back());
    }
  }
}

TEST_F(NodeTest, EmptyKeyAndSchemePrefix) {
  RunningNode& node = start();
  ASSERT_TRUE(node.process);
  EXPECT_EQ("Success\nURI=KSK@empty\nEndMessage\n",
            ask(node.port, put_message("murkway:KSK@empty", "", "")).text);
  const NodeAnswer got = ask(node.port, get_message("murkway:KSK@empty"));
  EXPECT_EQ("DataFound\nDataLength=0\nEndMessage\n", got.text);
  EXPECT_TRUE(got.chunk_lengths.empty());
  EXPECT_EQ("DataNotFound\nEndMessage\n", ask(node.port, get_message("KSK@other")).text);
}

// A CHK is named by its content: the same bytes always give the same key (here
// a fixed one, so stored CHKs stay valid across versions), the split between
// metadata and data is part of the content, and a second insert collides.
TEST_F(NodeTest, ChkIsDeterministicAndCollides) {
  RunningNode& node = start();
  ASSERT_TRUE(node.process);
  const std::string abc = "CHK@82UuTOk4u5ll9iw8pNj2kwGmyFsehurGfikRUtPA490";
  EXPECT_EQ("Success\nURI=" + abc + "\nEndMessage\n",
            ask(node.port, put_message("CHK@", "", "abc")).text);
  EXPECT_EQ("KeyCollision\nURI=" + abc + "\nEndMessage\n",
            ask(node.port, put_message("CHK@", "", "abc")).text);
  const NodeAnswer split = ask(node.port, put_message("CHK@", "ab", "c"));
  EXPECT_EQ("Success", split.reply);
  EXPECT_NE(abc, split.field("URI"));
  EXPECT_EQ("CHK@oz7d8EVVgob6vMLC89pErAOgKT8eKvtwMQ9T17QpRRU",
            ask(node.port, put_message("CHK@", "Version\nEnd\n", "hello")).field("URI"));
  // Given with its body, a CHK must match its content.
  EXPECT_EQ("KeyCollision\nURI=" + abc + "\nEndMessage\n",
            ask(node.port, put_message(abc, "", "abc")).text);
  EXPECT_EQ("URIError", ask(node.port, put_message(abc, "", "abd")).reply);
  const NodeAnswer back = ask(node.port, get_message(abc));
  EXPECT_EQ("abc", back.payload);
}

// The first insert of a KSK or SSK wins; a later one is refused with the key's
// URI and leaves the stored bytes alone.
TEST_F(NodeTest, KskAndSskCollide) {
  RunningNode& node = start();
  ASSERT_TRUE(node.process);
  for (const char* uri : {"KSK@site", "SSK@abc/site/sub"}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ("Success\nURI=" + std::string(uri) + "\nEndMessage\n",
              ask(node.port, put_message(uri, "", "first")).text);
    EXPECT_EQ("KeyCollision\nURI=" + std::string(uri) + "\nEndMessage\n",
              ask(node.port, put_message(uri, simple_metadata, "second")).text);
    EXPECT_EQ("first", ask(node.port, get_message(uri)).payload);
  }
}

TEST_F(NodeTest, SskWithoutBodyGetsAKeyPair) {
  RunningNode& node = start();
  ASSERT_TRUE(node.process);
  const NodeAnswer made = ask(node.port, put_message("SSK@/news", "", "today"));
  ASSERT_EQ("Success", made.reply) << made.text;
  const std::string public_key = made.field("PublicKey");
  EXPECT_TRUE(std::regex_match(public_key, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_TRUE(std::regex_match(made.field("PrivateKey"), std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_NE(public_key, made.field("PrivateKey"));
  EXPECT_EQ("SSK@" + public_key + "/news", made.field("URI"));
  EXPECT_EQ("today", ask(node.port, get_message(made.field("URI"))).payload);
  EXPECT_NE(public_key, ask(node.port, put_message("SSK@/news", "", "again")).field("PublicKey"));
}

TEST_F(NodeTest, RefusesKeysItCannotParse) {
  RunningNode& node = start();
  ASSERT_TRUE(node.process);
  for (const char* uri : {"", "gpl.txt", "MSK@KSK@a", "ksk@a", "KSK@", "CHK@", "SSK@", "SSK@abc",
                          "SSK@/name", "KSK@a\tb", "KSK@a\rb"}) {
    SCOPED_TRACE(uri);
    const NodeAnswer got = ask(node.port, get_message(uri));
    EXPECT_EQ("URIError", got.reply) << got.text;
    EXPECT_NE("(absent)", got.field("Reason"));
  }
  for (const char* uri : {"KSK@", "SSK@abc", "XYZ@a"}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ("URIError", ask(node.port, put_message(uri, "", "x")).reply);
  }
}

// Key names reach the store only as digests: no URI can place a file
// outside the store folder or name one of its own choosing.
TEST_F(NodeTest, KeyNamesNeverFormPaths) {
  const std::string store = dir_.file("deep/store");
  RunningNode& node = start({}, store);
  ASSERT_TRUE(node.process);
  for (const char* uri : {"KSK@../../escaped", "SSK@..//../x", "KSK@/tmp/x", "KSK@tmp-1-1"}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ("Success", ask(node.port, put_message(uri, "", "x")).reply);
    EXPECT_EQ("x", ask(node.port, get_message(uri)).payload);
  }
  EXPECT_EQ(std::vector<std::string>{"store"}, store_files(dir_.file("deep")));
  for (const std::string& name : store_files(store)) {
    EXPECT_TRUE(std::regex_match(name, std::regex("k[0-9a-f]{64}"))) << name;
  }
}

TEST_F(NodeTest, FailsTheFirstHellosWhenAsked) {
  RunningNode& node = start({"--fail-hellos", "2"});
  ASSERT_TRUE(node.process);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ("Failed\nReason=hello refused by request\nEndMessage\n",
              mwp_exchange(node.port, hello_message()));
  }
  EXPECT_EQ(node_hello, mwp_exchange(node.port, hello_message()));
}

// Progress messages come before the reply only, never inside a data stream.
TEST_F(NodeTest, SendsProgressMessagesBeforeEachReply) {
  RunningNode& node = start({"--pending", "2", "--restarted", "1", "--chunk-size", "3"});
  ASSERT_TRUE(node.process);
  const std::string hello = mwp_exchange(node.port, hello_message());
  EXPECT_EQ(
      "Restarted\nEndMessage\nPending\nEndMessage\nPending\nEndMessage\n" + std::string(node_hello),
      hello);
  EXPECT_EQ(3, ask(node.port, put_message("KSK@k", "", "abcdefg")).progress);
  const NodeAnswer got = ask(node.port, get_message("KSK@k"));
  EXPECT_EQ(3, got.progress);
  EXPECT_EQ("", got.trouble);
  EXPECT_EQ("abcdefg", got.payload);
  EXPECT_EQ(3, ask(node.port, get_message("KSK@none")).progress);
}

// A delayed reply holds only its own connection: while several wait, the
// node counts them all in flight, and none is answered early.
TEST_F(NodeTest, DelaysRepliesWithoutBlockingOthers) {
  RunningNode& node = start({"--delay-ms", "1500", "-v", "2"});
  ASSERT_TRUE(node.process);
  constexpr int clients = 4;
  std::vector<std::thread> threads;
  std::vector<std::string> replies(clients);
  std::vector<std::chrono::milliseconds> took(clients);
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const auto begin = std::chrono::steady_clock::now();
      replies[i] = ask(node.port, get_message("KSK@missing" + std::to_string(i))).reply;
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - begin);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < clients; ++i) {
    EXPECT_EQ("DataNotFound", replies[i]);
    EXPECT_GE(took[i].count(), 1500);
  }
  EXPECT_NE(std::string::npos, node.process->output().find("in-flight=4"));
}

// With --delay-keys only the ClientGets of that prefix wait; a hello, a put
// and other keys are answered at once while one of them is held.
TEST_F(NodeTest, DelaysOnlyTheNamedKeys) {
  RunningNode& node = start({"--delay-ms", "1500", "--delay-keys", "KSK@slow"});
  ASSERT_TRUE(node.process);
  using std::chrono::steady_clock;
  const auto begin = steady_clock::now();
  std::string held;
  std::thread holder([&] { held = ask(node.port, get_message("KSK@slow/1")).reply; });
  EXPECT_EQ(node_hello, mwp_exchange(node.port, hello_message()));
  EXPECT_EQ("Success", ask(node.port, put_message("KSK@fast", "", "abc")).reply);
  const NodeAnswer fast = ask(node.port, get_message("KSK@fast"));
  EXPECT_EQ("abc", fast.payload);
  EXPECT_LT(steady_clock::now() - begin, std::chrono::milliseconds(1500));
  holder.join();
  EXPECT_EQ("DataNotFound", held);
  EXPECT_GE(steady_clock::now() - begin, std::chrono::milliseconds(1500));
}

// The cut falls exactly after B payload bytes, also inside a chunk, whose
// head still announces its full length.
TEST_F(NodeTest, CutsDataStreamsAfterTheGivenBytes) {
  const std::string data = sample_bytes(100, 2);
  struct Case {
    const char* cut;
    size_t kept;
    size_t chunks;
  };
  const Case cases[] = {{"0", 0, 0},    {"5", 5, 1},      {"30", 30, 3},    {"31", 31, 4},
                        {"99", 99, 10}, {"100", 100, 10}, {"5000", 100, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("cut after ") + c.cut);
    RunningNode& node = start({"--cut-after", c.cut, "--chunk-size", "10"});
    ASSERT_TRUE(node.process);
    ASSERT_EQ("Success", ask(node.port, put_message("KSK@k", "", data)).reply);
    const NodeAnswer got = ask(node.port, get_message("KSK@k"));
    EXPECT_EQ("DataFound\nDataLength=64\nEndMessage\n", got.text);
    EXPECT_EQ(data.substr(0, c.kept), got.payload);
    EXPECT_EQ(c.chunks, got.chunk_lengths.size());
    EXPECT_EQ(c.kept % 10 != 0, got.truncated);
    if (!got.chunk_lengths.empty()) {
      EXPECT_EQ("a", got.chunk_lengths.back());
    }
  }
}

// The k-th ClientGet fails when floor(k*F) grows at k: a fixed pattern.
TEST_F(NodeTest, RouteNotFoundForAShareOfGets) {
  struct Case {
    const char* share;
    const char* pattern;  // R: RouteNotFound, .: the key
  };
  const Case cases[] = {{"0", "........"},    {"0.5", ".R.R.R.R"}, {"0.25", "...R...R"},
                        {"0.34", "..R..R.."}, {"1", "RRRRRRRR"},   {"1.0", "RRRRRRRR"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("share ") + c.share);
    RunningNode& node = start({"--route-not-found", c.share});
    ASSERT_TRUE(node.process);
    ASSERT_EQ("Success", ask(node.port, put_message("KSK@k", "", "x")).reply);
    std::string pattern;
    for (int i = 0; i < 8; ++i) {
      const NodeAnswer got = ask(node.port, get_message("KSK@k"));
      pattern += got.text == "RouteNotFound\nEndMessage\n" ? 'R' : got.payload == "x" ? '.' : '?';
    }
    EXPECT_EQ(c.pattern, pattern);
  }
}

TEST_F(NodeTest, FailsTheNthPutAndStoresNothing) {
  RunningNode& node = start({"--fail-put", "2"});
  ASSERT_TRUE(node.process);
  EXPECT_EQ("Success", ask(node.port, put_message("KSK@one", "", "1")).reply);
  EXPECT_EQ("Failed\nReason=refused by request\nEndMessage\n",
            ask(node.port, put_message("KSK@two", "", "2")).text);
  EXPECT_EQ("Success", ask(node.port, put_message("KSK@three", "", "3")).reply);
  EXPECT_EQ("DataNotFound", ask(node.port, get_message("KSK@two")).reply);
  EXPECT_EQ("Success", ask(node.port, put_message("KSK@two", "", "2")).reply);
}

TEST_F(NodeTest, RefusesPutsOverTheMaximumSize) {
  RunningNode& node = start({"--max-size", "10"});
  ASSERT_TRUE(node.process);
  EXPECT_EQ("SizeError\nEndMessage\n",
            ask(node.port, put_message("KSK@big", "", "01234567890")).text);
  EXPECT_EQ("SizeError", ask(node.port, put_message("KSK@big", "12345", "123456")).reply);
  EXPECT_EQ("Success", ask(node.port, put_message("KSK@fits", "12345", "12345")).reply);
  EXPECT_EQ("DataNotFound", ask(node.port, get_message("KSK@big")).reply);
  // Refused at the header: a client that never sends the data still hears why.
  EXPECT_EQ("SizeError",
            ask(node.port, "ClientPut\nURI=KSK@huge\nDataLength=fffffffff\nData\n").reply);
}

// Keys outlive the process: a node started on the same folder serves them,
// and it stops with status 0 on either signal.
TEST_F(NodeTest, KeysPersistAcrossRestarts) {
  const std::string data = sample_bytes(70000, 3);
  RunningNode& node = start();
  ASSERT_TRUE(node.process);
  ASSERT_EQ("Success", ask(node.port, put_message("KSK@kept", simple_metadata, data)).reply);
  const std::string chk = ask(node.port, put_message("CHK@", "", "chk bytes")).field("URI");
  node.process->signal(SIGINT);
  EXPECT_EQ(0, node.process->wait(10s));

  RunningNode& again = start({}, node.store);
  ASSERT_TRUE(again.process);
  const NodeAnswer got = ask(again.port, get_message("KSK@kept"));
  EXPECT_EQ(hex(simple_metadata.size()), got.field("MetadataLength"));
  EXPECT_TRUE(got.payload == std::string(simple_metadata) + data);
  EXPECT_EQ("chk bytes", ask(again.port, get_message(chk)).payload);
  EXPECT_EQ("KeyCollision", ask(again.port, put_message("KSK@kept", "", "new")).reply);
  EXPECT_EQ(0, again.process->stop());
}

// A stored key file that was tampered with is never served as data.
TEST_F(NodeTest, RefusesDamagedKeyFiles) {
  RunningNode& node = start();
  ASSERT_TRUE(node.process);
  ASSERT_EQ("Success", ask(node.port, put_message("KSK@k", "", "0123456789")).reply);
  const std::vector<std::string> files = store_files(node.store);
  ASSERT_EQ(1u, files.size());
  const std::string path = node.store + "/" + files[0];
  const std::string whole = murk_test::read_file(path);
  for (const std::string& damaged :
       {whole.substr(0, 30), whole.substr(0, 10), std::string("x") + whole.substr(1)}) {
    murk_test::write_file(path, damaged);
    const NodeAnswer got = ask(node.port, get_message("KSK@k"));
    EXPECT_EQ("Failed", got.reply) << got.text;
  }
}

TEST_F(NodeTest, ServesManyClientsAtOnce) {
  RunningNode& node = start({"--chunk-size", "1000", "-v", "2"});
  ASSERT_TRUE(node.process);
  const std::string shared = sample_bytes(300000, 4);
  ASSERT_EQ("Success", ask(node.port, put_message("KSK@shared", "", shared)).reply);
  constexpr int clients = 16;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const std::string own = sample_bytes(5000 + static_cast<size_t>(i), 100 + i);
      const std::string uri = "KSK@client" + std::to_string(i);
      const bool stored = ask(node.port, put_message(uri, "", own)).reply == "Success";
      const bool own_back = ask(node.port, get_message(uri)).payload == own;
      const bool shared_back = ask(node.port, get_message("KSK@shared")).payload == shared;
      if (stored && own_back && shared_back) good.fetch_add(1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clients, good.load());
  const std::string log = node.process->output();
  EXPECT_NE(std::string::npos, log.find("murknode: ClientPut KSK@client0 in-flight="));
  EXPECT_NE(std::string::npos, log.find("murknode: done KSK@shared DataFound\n"));
}

// A connection whose answer has been sent is no longer in flight, even while
// its client has not closed it yet: clients that bound their parallel
// requests start the next one as soon as an answer is read.
TEST_F(NodeTest, CountsOnlyUnansweredRequestsInFlight) {
  RunningNode& node = start({"-v", "2"});
  ASSERT_TRUE(node.process);
  ASSERT_EQ("Success", ask(node.port, put_message("KSK@k", "", "x")).reply);
  EXPECT_TRUE(node.process->wait_for_output("murknode: done KSK@k Success\n", 5s));
  const std::string whole = "DataFound\nDataLength=1\nEndMessage\nDataChunk\nLength=1\nData\nx";
  const int first = murk_test::connect_tcp(node.port);
  ASSERT_GE(first, 0);
  murk_test::send_all(first, id_bytes + get_message("KSK@k"));
  EXPECT_EQ(whole, murk_test::recv_exactly(first, whole.size()));
  // The client may hold every byte before the node's send has returned; the
  // node's "done" line comes once it no longer counts the request.
  EXPECT_TRUE(node.process->wait_for_output("murknode: done KSK@k DataFound\n", 5s));
  EXPECT_EQ("x", ask(node.port, get_message("KSK@k")).payload);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  const std::string done_get = "murknode: done KSK@k DataFound\n";
  for (std::string log = node.process->output();
       log.find(done_get) == log.rfind(done_get) && std::chrono::steady_clock::now() < deadline;
       log = node.process->output()) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ("Success", ask(node.port, put_message("KSK@j", "", "y")).reply);
  close(first);
  const std::string log = node.process->output();
  EXPECT_EQ(std::string::npos, log.find("in-flight=2")) << log;
  EXPECT_NE(std::string::npos, log.find("murknode: ClientGet KSK@k in-flight=1\n"));
  EXPECT_NE(std::string::npos, log.find("murknode: done KSK@k DataFound\n"));
}

// Broken messages get FormatError when a reply can still reach the peer, and
// each is only that connection's problem.
TEST_F(NodeTest, AnswersBrokenMessagesWithFormatError) {
  RunningNode& node = start();
  ASSERT_TRUE(node.process);
  struct Case {
    const char* name;
    std::string bytes;  // sent as they are: no identification bytes added
  };
  const std::string id = id_bytes;
  const Case cases[] = {
      {"no identification bytes", "ClientHello\nEndMessage\n"},
      {"wrong identification bytes", std::string("\0\0\0\1", 4) + "ClientHello\nEndMessage\n"},
      {"garbage", "GET / HTTP/1.0\r\n\r\n"},
      {"unknown message", id + "ClientGot\nEndMessage\n"},
      {"header with carriage return", id + "ClientHello\r\nEndMessage\r\n"},
      {"over-long header", id + std::string(5000, 'C') + "\n"},
      {"over-long line without end", id + "ClientGet\nURI=" + std::string(100000, 'k')},
      {"over-long field", id + "ClientGet\nURI=KSK@" + std::string(5000, 'k') + "\nEndMessage\n"},
      {"field without =", id + "ClientGet\nURI=KSK@a\nHopsToLive\nEndMessage\n"},
      {"endless fields", id + "ClientHello\n" +
                             [] {
                               std::string lines;
                               for (int i = 0; i < 100; ++i) lines += "X=1\n";
                               return lines;
                             }()},
      {"get without URI", id + "ClientGet\nHopsToLive=a\nEndMessage\n"},
      {"put without DataLength", id + "ClientPut\nURI=KSK@p\nData\nabc"},
      {"put with non-hex DataLength", id + "ClientPut\nURI=KSK@p\nDataLength=zz\nData\n"},
      {"put with signed DataLength", id + "ClientPut\nURI=KSK@p\nDataLength=-1\nData\n"},
      {"put with overflowing DataLength",
       id + "ClientPut\nURI=KSK@p\nDataLength=10000000000000000\nData\n"},
      {"put with metadata longer than data",
       id + "ClientPut\nURI=KSK@p\nDataLength=3\nMetadataLength=4\nData\nabcd"},
      {"put with non-hex MetadataLength",
       id + "ClientPut\nURI=KSK@p\nDataLength=3\nMetadataLength=x\nData\nabc"},
      {"put ended by EndMessage", id + "ClientPut\nURI=KSK@p\nDataLength=0\nEndMessage\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeAnswer got = parse_answer(mwp_exchange(node.port, c.bytes, true));
    EXPECT_EQ("FormatError", got.reply) << got.text;
    EXPECT_NE("(absent)", got.field("Reason"));
  }
  EXPECT_EQ("DataNotFound", ask(node.port, get_message("KSK@p")).reply);
  EXPECT_EQ(node_hello, mwp_exchange(node.port, hello_message()));
}

// A client that stops early, however it stops, leaves no key behind, not even
// a partial one, and the node goes on serving everyone else.
TEST_F(NodeTest, KeepsNothingOfAnAbandonedPut) {
  RunningNode& node = start();
  ASSERT_TRUE(node.process);
  const int idle_descriptors = descriptor_count(node.process->pid());
  const std::string head = "ClientPut\nURI=KSK@partial\nHopsToLive=a\nDataLength=100000\nData\n";

  // Half-closed: the node can still say what was wrong.
  int fd = murk_test::connect_tcp(node.port);
  ASSERT_GE(fd, 0);
  murk_test::send_all(fd, id_bytes + head + std::string(1000, 'x'));
  shutdown(fd, SHUT_WR);
  EXPECT_EQ("FormatError", parse_answer(murk_test::recv_until_close(fd)).reply);
  close(fd);

  // Vanished: gone before the node could answer, with bytes still in flight.
  for (int round = 0; round < 3; ++round) {
    fd = murk_test::connect_tcp(node.port);
    ASSERT_GE(fd, 0);
    murk_test::send_all(fd, id_bytes + head + std::string(60000, 'y'));
    const linger abort_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    close(fd);
  }
  // A header cut off mid-line.
  EXPECT_EQ("FormatError",
            parse_answer(mwp_exchange_half_closed(node.port, "ClientPut\nURI=KSK@partial\nDataLen"))
                .reply);

  // The node took the vanished clients before the last one it answered, but
  // may still be reading their bytes (and have no temporary file yet): wait
  // until it has closed every connection.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (descriptor_count(node.process->pid()) > idle_descriptors &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(idle_descriptors, descriptor_count(node.process->pid()));
  EXPECT_FALSE(has_temporary_files(node.store));
  EXPECT_EQ("DataNotFound", ask(node.port, get_message("KSK@partial")).reply);
  EXPECT_TRUE(store_files(node.store).empty());
  EXPECT_EQ(node_hello, mwp_exchange(node.port, hello_message()));
  EXPECT_TRUE(node.process->running());
}

// A reader that leaves in the middle of a long stream, and one that connects
// and says nothing, cost the node nothing but their own connections, also
// when it is stopped.
TEST_F(NodeTest, SurvivesReadersThatLeaveOrStall) {
  RunningNode& node = start();
  ASSERT_TRUE(node.process);
  ASSERT_EQ("Success", ask(node.port, put_message("KSK@long", "", sample_bytes(4 << 20, 5))).reply);
  const int silent = murk_test::connect_tcp(node.port);
  ASSERT_GE(silent, 0);
  for (int round = 0; round < 5; ++round) {
    const int fd = murk_test::connect_tcp(node.port);
    ASSERT_GE(fd, 0);
    murk_test::send_all(fd, id_bytes + get_message("KSK@long"));
    EXPECT_EQ("DataFound\n", murk_test::recv_line(fd));
    close(fd);
  }
  EXPECT_EQ(node_hello, mwp_exchange(node.port, hello_message()));
  EXPECT_TRUE(node.process->running());

  // Stopping does not wait for them: a stalled reader and a silent client are
  // cut off and the node still ends with status 0.
  const int stalled = murk_test::connect_tcp(node.port);
  ASSERT_GE(stalled, 0);
  murk_test::send_all(stalled, id_bytes + get_message("KSK@long"));
  EXPECT_EQ("DataFound\n", murk_test::recv_line(stalled));
  EXPECT_EQ(0, node.process->stop());
  close(stalled);
  close(silent);
}

TEST(MurknodeCommandLine, RefusesBadOptionsWithUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"-p"},
      {"-p", "70000"},
      {"-p", "80a"},
      {"--chunk-size", "0"},
      {"--chunk-size", "99999999999"},
      {"--route-not-found", "1.5"},
      {"--route-not-found", "-0.1"},
      {"--route-not-found", "half"},
      {"--delay-ms", "-5"},
      {"--delay-keys", ""},
      {"--max-connections", "0"},
      {"--max-size", "1k"},
      {"-v", "x"},
  };
  TempDir dir;
  for (const auto& options : cases) {
    SCOPED_TRACE(options[0] + (options.size() > 1 ? " " + options[1] : ""));
    std::vector<std::string> argv = {murk_test::build_dir() + "/murknode", "-d", dir.file("store")};
    argv.insert(argv.end(), options.begin(), options.end());
    auto process = Process::start(argv);
    EXPECT_EQ(2, process->wait(10s));
    EXPECT_NE(std::string::npos, process->errors().find("usage: murknode [-p port]"));
    EXPECT_EQ("", process->output());
  }
}

// Either cause gives status 1 and one line on standard error.
TEST(MurknodeCommandLine, ExitsWhenItCannotServe) {
  TempDir dir;
  RunningNode first = murk_test::start_murknode(dir);
  ASSERT_TRUE(first.process);
  murk_test::write_file(dir.file("plain"), "not a folder");
  const std::string port = std::to_string(first.port);
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {{"-p", port, "-d", dir.file("other")}, "murknode: cannot listen on 127.0.0.1:" + port},
      {{"-p", "0", "-d", dir.file("plain")}, "murknode: cannot create store folder"},
      {{"-p", "0", "-d", dir.file("plain") + "/below"}, "murknode: cannot create store folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {murk_test::build_dir() + "/murknode"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto process = Process::start(argv);
    EXPECT_EQ(1, process->wait(10s));
    const std::string errors = process->errors();
    EXPECT_EQ(0u, errors.rfind(c.message, 0)) << errors;
    EXPECT_EQ(1, std::count(errors.begin(), errors.end(), '\n'));
  }
}

TEST(MurknodeCommandLine, StoresUnderTheHomeFolderByDefault) {
  TempDir dir;
  const char* saved = std::getenv("HOME");
  const std::string home = saved ? saved : "";
  setenv("HOME", dir.path().c_str(), 1);
  auto process = Process::start({murk_test::build_dir() + "/murknode", "-p", "0"});
  if (saved) {
    setenv("HOME", home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_TRUE(process->wait_for_output("murknode: ready on", 20s)) << process->describe();
  EXPECT_NE(std::string::npos, process->output().find(", store " + dir.path() + "/.murknode\n"));
  EXPECT_EQ(std::vector<std::string>{".murknode"}, store_files(dir.path()));
  EXPECT_EQ(0, process->stop());
}

}  // namespace
}  // namespace node_test
