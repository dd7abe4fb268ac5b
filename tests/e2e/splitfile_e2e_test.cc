// Split files seen from a browser: files put into murknode with murkput -s,
// downloaded whole and in ranges through murkgate, with failing blocks, a
// browser that goes away mid-transfer, and two downloads sharing the block
// limits. The header lines themselves are checked with the gateway's tests.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/test_data.h"

namespace {

using namespace murk_test;

constexpr size_t block_bytes = 262144;  // murkput's chunk size

struct Response {
  std::string head;  // up to and including the empty line
  std::string body;
};

Response split_response(const std::string& answer) {
  const size_t end = answer.find("\n\n");
  if (end == std::string::npos) return {answer, ""};
  return {answer.substr(0, end + 2), answer.substr(end + 2)};
}

Response get(int port, const std::string& key, const std::string& range = "") {
  std::string request = "GET http://murk/" + key + " HTTP/1.0\r\n";
  if (!range.empty()) request += "Range: bytes=" + range + "\r\n";
  return split_response(http_exchange(port, request + "\r\n", 30s));
}

// The most block fetches and block threads murkgate counted at once, from
// the "working: N | waiting: M" lines it logs at each launch and thread end.
std::pair<int, int> most_block_threads(const std::string& gate_log) {
  std::istringstream lines(gate_log);
  std::pair<int, int> most{0, 0};
  for (std::string line; std::getline(lines, line);) {
    int working = 0;
    int waiting = 0;
    if (std::sscanf(line.c_str(), "working: %d | waiting: %d", &working, &waiting) == 2) {
      most.first = std::max(most.first, working);
      most.second = std::max(most.second, waiting);
    }
  }
  return most;
}

class SplitDownloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    node_ = std::make_unique<RunningNode>(start_murknode(*dir_));
    ASSERT_TRUE(node_->process) << "murknode did not start";
    big_ = file_bytes(4 * block_bytes + 1000);
    one_ = file_bytes(100000);
    put("KSK@e2e-split-big", big_);
    put("KSK@e2e-split-one", one_);
    put("KSK@e2e-split-empty", "");
    gate_dir_ = std::make_unique<TempDir>();
    gate_ = std::make_unique<RunningGateway>(start_murkgate(*gate_dir_, node_->port, ""));
    ASSERT_TRUE(gate_->process);
    ASSERT_TRUE(wait_for_port(gate_->port, 20s)) << gate_->process->describe();
  }
  static void TearDownTestSuite() {
    gate_.reset();
    gate_dir_.reset();
    node_.reset();
    dir_.reset();
  }
  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "%s\n%s\n", gate_->process->describe().c_str(),
                   node_->process->describe().c_str());
    }
  }

  static void put(const std::string& key, const std::string& bytes) {
    const std::string path = dir_->file(key.substr(4) + ".bin");
    write_file(path, bytes);
    std::string out, err;
    ASSERT_EQ(0, run_murkput({"-n", "127.0.0.1", "-p", std::to_string(node_->port), "-s", key,
                              path},
                             &out, &err))
        << out << err;
  }

  // A second node on the same store, with fault or delay options, and a
  // gateway in front of it.
  struct Pair {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    RunningNode node;
    RunningGateway gate;
  };
  static std::unique_ptr<Pair> start_pair(const std::vector<std::string>& node_options,
                                          const std::vector<std::string>& gate_options = {}) {
    auto pair = std::make_unique<Pair>();
    pair->node = start_murknode(*pair->dir, node_options, node_->store);
    EXPECT_TRUE(pair->node.process) << "murknode did not start";
    if (!pair->node.process) return nullptr;
    pair->gate = start_murkgate(*pair->dir, pair->node.port, "", gate_options);
    EXPECT_TRUE(pair->gate.process && wait_for_port(pair->gate.port, 20s));
    return pair;
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<RunningNode> node_;
  static std::unique_ptr<TempDir> gate_dir_;
  static std::unique_ptr<RunningGateway> gate_;
  static std::string big_;
  static std::string one_;
};

std::unique_ptr<TempDir> SplitDownloads::dir_;
std::unique_ptr<RunningNode> SplitDownloads::node_;
std::unique_ptr<TempDir> SplitDownloads::gate_dir_;
std::unique_ptr<RunningGateway> SplitDownloads::gate_;
std::string SplitDownloads::big_;
std::string SplitDownloads::one_;

TEST_F(SplitDownloads, WholeFilesArriveByteIdentical) {
  const Response big = get(gate_->port, "KSK@e2e-split-big");
  EXPECT_EQ(0u, big.head.find("HTTP/1.0 200 OK\n"));
  EXPECT_TRUE(big.body == big_) << big.body.size() << " bytes of " << big_.size();
  EXPECT_TRUE(get(gate_->port, "KSK@e2e-split-one").body == one_);
  const Response empty = get(gate_->port, "KSK@e2e-split-empty");
  EXPECT_EQ(0u, empty.head.find("HTTP/1.0 200 OK\n"));
  EXPECT_EQ("", empty.body);
}

TEST_F(SplitDownloads, RangesCarryExactlyTheirBytes) {
  const size_t size = big_.size();
  struct Case {
    std::string range;
    size_t first, last;
  };
  const Case cases[] = {
      {"300000-300099", 300000, 300099},                  // within one block
      {"262000-524500", 262000, 524500},                  // across three blocks
      {"600000-", 600000, size - 1},                      // open-ended
      {std::to_string(3 * block_bytes + 5) + "-", 3 * block_bytes + 5, size - 1},  // a later block
      {"-500", size - 500, size - 1},                     // the last bytes
      {"1000000-99999999", 1000000, size - 1},            // an end past the file
      {std::to_string(size - 1) + "-", size - 1, size - 1},
      {"0-0", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const Response answer = get(gate_->port, "KSK@e2e-split-big", c.range);
    EXPECT_EQ(0u, answer.head.find("HTTP/1.0 206 Partial Content\n")) << answer.head;
    EXPECT_TRUE(answer.body == big_.substr(c.first, c.last - c.first + 1))
        << answer.body.size() << " bytes";
  }
  const Response one = get(gate_->port, "KSK@e2e-split-one", "99990-");
  EXPECT_EQ(one_.substr(99990), one.body);
}

TEST_F(SplitDownloads, FailingBlocksEndTheBodyEarly) {
  // Half the node's ClientGets fail (the manifest's, the first, does not);
  // or every stream is cut inside its first block.
  const std::vector<std::vector<std::string>> faults = {{"--route-not-found", "0.5"},
                                                        {"--cut-after", "100000"}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault[0]);
    const auto pair = start_pair(fault);
    ASSERT_TRUE(pair);
    const Response answer = get(pair->gate.port, "KSK@e2e-split-big");
    EXPECT_EQ(0u, answer.head.find("HTTP/1.0 200 OK\n"));
    EXPECT_LT(answer.body.size(), big_.size());
    EXPECT_EQ(0u, answer.body.size() % block_bytes);
    EXPECT_TRUE(answer.body == big_.substr(0, answer.body.size()));
  }
}

TEST_F(SplitDownloads, ABrowserLeavingMidTransferLeavesTheGatewayServing) {
  const auto pair = start_pair({"--delay-ms", "50"});
  ASSERT_TRUE(pair);
  for (int round = 0; round < 3; ++round) {
    const int fd = connect_tcp(pair->gate.port);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET http://murk/KSK@e2e-split-big HTTP/1.0\r\n\r\n");
    EXPECT_EQ(300000u, recv_exactly(fd, 300000, 30s).size())
        << pair->gate.process->describe() << pair->node.process->describe();
    close(fd);
  }
  EXPECT_TRUE(get(pair->gate.port, "KSK@e2e-split-big").body == big_);
  EXPECT_TRUE(pair->gate.process->running());
}

TEST_F(SplitDownloads, TwoDownloadsShareTheBlockLimits) {
  const auto pair = start_pair({"--delay-ms", "100"}, {"-o", "2", "-t", "3", "-v", "2"});
  ASSERT_TRUE(pair);
  std::string second;
  std::thread other;
  const std::string first = [&] {
    const int fd = connect_tcp(pair->gate.port);
    send_all(fd, "GET http://murk/KSK@e2e-split-big HTTP/1.0\r\n\r\n");
    // The second download starts once the first is fetching blocks.
    EXPECT_TRUE(pair->gate.process->wait_for_output("Requesting block number", 20s));
    other = std::thread([&] { second = get(pair->gate.port, "KSK@e2e-split-big").body; });
    const std::string answer = recv_until_close(fd, 30s);
    close(fd);
    return split_response(answer).body;
  }();
  other.join();
  EXPECT_TRUE(first == big_);
  EXPECT_TRUE(second == big_);
  // Each of two downloads launching at the same moment may pass a limit by
  // one; limits of their own would allow 4 fetches and 6 threads.
  const auto [working, waiting] = most_block_threads(pair->gate.process->output());
  EXPECT_GE(working, 2);
  EXPECT_LE(working, 3);
  EXPECT_LE(waiting, 4);
}

}  // namespace
