// The configuration seen from outside: SIGUSR1 applies a changed
// .murkgaterc to the next request of a running murkgate (a gateway-header
// line and block-retries), a file with a bad line keeps the settings in
// force and names the line, a directive read at start only waits for a
// restart; a gateway answer in progress keeps the settings its request line
// took; "murkgate --check" judges the file and its rule files without a
// node, and a bad line stops a normal start before the node is tried.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/net.h"
#include "tests/support/node_peer.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace murk_test;

constexpr int block_bytes = 262144;

std::string head_of(const std::string& answer) {
  return answer.substr(0, answer.find("\n\n") + 1);
}

std::string gateway_page_head(int port) {
  return head_of(http_exchange(port, "GET http://murk/ HTTP/1.0\r\n\r\n"));
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Inserts a split file of two whole blocks (that differ, so that each is a
// key of its own) at key, then takes the blocks out
// of the node's store (the files of a block's size), so that every block
// fetch fails while the manifest is still found.
void put_split_without_blocks(const TempDir& dir, const RunningNode& node,
                              const std::string& key) {
  const std::string path = dir.file("split.bin");
  write_file(path, std::string(block_bytes, 'a') + std::string(block_bytes, 'b'));
  std::string out, err;
  ASSERT_EQ(0, run_murkput({"-n", "127.0.0.1", "-p", std::to_string(node.port), "-s", key, path},
                           &out, &err))
      << out << err;
  DIR* store = opendir(node.store.c_str());
  ASSERT_NE(nullptr, store);
  int removed = 0;
  while (const dirent* entry = readdir(store)) {
    const std::string file = node.store + "/" + entry->d_name;
    struct stat status {};
    if (entry->d_name[0] != '.' && stat(file.c_str(), &status) == 0 &&
        status.st_size >= block_bytes) {
      removed += unlink(file.c_str()) == 0 ? 1 : 0;
    }
  }
  closedir(store);
  ASSERT_EQ(2, removed);
}

// Writes rc as the gateway's .murkgaterc, sends the reload signal and waits
// for the count-th line that says how the reload went.
bool reload(const RunningGateway& gate, const std::string& rc, const std::string& outcome,
            size_t count) {
  write_file(gate.dir + "/.murkgaterc", rc);
  gate.process->signal(SIGUSR1);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count_of(gate.process->output(), outcome) < count) {
    if (std::chrono::steady_clock::now() >= deadline || !gate.process->running()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Reload, TheNextRequestTakesTheChangedSettingsAndABadFileChangesNothing) {
  TempDir dir;
  RunningNode node = start_murknode(dir);
  ASSERT_TRUE(node.process);
  put_split_without_blocks(dir, node, "KSK@reloaded-split");
  TempDir gate_dir;
  write_file(gate_dir.file("rules.block"), "");
  RunningGateway gate =
      start_murkgate(gate_dir, node.port, "gateway-header X-Version: 1\nblockfile rules.block\n");
  ASSERT_TRUE(gate.process) << gate.process->describe();
  EXPECT_NE(std::string::npos, gateway_page_head(gate.port).find("\nX-Version: 1\n"));
  // Without retries a failed block is not fetched again.
  http_exchange(gate.port, "GET http://murk/KSK@reloaded-split HTTP/1.0\r\n\r\n");
  EXPECT_EQ(0u, count_of(gate.process->output(), "fetching it again"));

  const std::string reloaded = "murkgate: settings reloaded from '";
  ASSERT_TRUE(reload(gate, "gateway-header X-Version: 2\nblock-retries 1\nblockfile rules.block\n",
                     reloaded, 1))
      << gate.process->describe();
  const std::string head = gateway_page_head(gate.port);
  EXPECT_NE(std::string::npos, head.find("\nX-Version: 2\n")) << head;
  EXPECT_EQ(std::string::npos, head.find("X-Version: 1"));
  http_exchange(gate.port, "GET http://murk/KSK@reloaded-split HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(gate.process->wait_for_output("failed: fetching it again (1 of 1)", 10s))
      << gate.process->describe();

  // Every bad line is named with its number; the running settings stay.
  const std::string stay = "murkgate: the settings in force stay: '";
  ASSERT_TRUE(reload(gate,
                     "gateway-header X-Version: 3\nbogus line\nblock-retries many\n"
                     "blockfile rules.block\n",
                     stay, 1))
      << gate.process->describe();
  const std::string output = gate.process->output();
  EXPECT_NE(std::string::npos,
            output.find("murkgate: unrecognized directive in configuration file at line "
                        "number 2:\nbogus line\n"));
  EXPECT_NE(std::string::npos,
            output.find("murkgate: bad number 'many' for block-retries in configuration file "
                        "at line number 3\n"));
  EXPECT_NE(std::string::npos, gateway_page_head(gate.port).find("\nX-Version: 2\n"));

  // A rule file that cannot be read fails the reload as well.
  ASSERT_TRUE(reload(gate, "gateway-header X-Version: 4\nblockfile missing.block\n", stay, 2))
      << gate.process->describe();
  EXPECT_TRUE(gate.process->wait_for_output("murkgate: can't read blockfile 'missing.block': ",
                                            1s));
  EXPECT_NE(std::string::npos, gateway_page_head(gate.port).find("\nX-Version: 2\n"));
  EXPECT_TRUE(gate.process->running());
}

// A reload that lands while a gateway answer waits for the node changes
// nothing of that answer: its head keeps the gateway-header line, and its
// blocks the block-retries, that its request line took. The next request
// takes the new ones.
TEST(Reload, AnAnswerInProgressKeepsTheSettingsItsRequestTook) {
  // The first get (the manifest of the first request) is answered once the
  // test has reloaded.
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool reloaded = false;
  NodePeer::Options options;
  options.on_get = [&] {
    std::unique_lock<std::mutex> hold(mutex);
    if (asked) return;
    asked = true;
    changed.notify_all();
    changed.wait_for(hold, 10s, [&] { return reloaded; });
  };
  NodePeer node(options);
  ASSERT_TRUE(node.listening());
  // Its one block is not in the node: each fetch of it fails.
  node.put("KSK@held-split",
           "Version\nRevision=1\nEndPart\nDocument\nSplitFile.Size=800\n"
           "SplitFile.BlockCount=1\nSplitFile.Block.1=CHK@gone\nEnd\n",
           "");
  auto fetches_of_block = [&node] {
    const std::vector<std::string> asked_now = node.asked();
    return std::count(asked_now.begin(), asked_now.end(), "CHK@gone");
  };
  TempDir gate_dir;
  RunningGateway gate = start_murkgate(gate_dir, node.port(), "gateway-header X-Version: 1\n");
  ASSERT_TRUE(gate.process) << gate.process->describe();
  const std::string request = "GET http://murk/KSK@held-split HTTP/1.0\r\n\r\n";

  std::string first;
  std::thread browser([&] { first = http_exchange(gate.port, request); });
  bool manifest_asked = false;
  {
    std::unique_lock<std::mutex> hold(mutex);
    manifest_asked = changed.wait_for(hold, 10s, [&] { return asked; });
  }
  const bool done = manifest_asked && reload(gate, "gateway-header X-Version: 2\nblock-retries 1\n",
                                             "murkgate: settings reloaded from '", 1);
  {
    std::lock_guard<std::mutex> hold(mutex);
    reloaded = true;
    changed.notify_all();
  }
  browser.join();
  ASSERT_TRUE(manifest_asked) << gate.process->describe();
  ASSERT_TRUE(done) << gate.process->describe();
  const std::string first_head = head_of(first);
  EXPECT_NE(std::string::npos, first_head.find("\nX-Version: 1\n")) << first;
  EXPECT_EQ(std::string::npos, first_head.find("X-Version: 2")) << first;
  // No retry: the failed block ended the answer after one fetch.
  EXPECT_EQ(1, fetches_of_block());

  const std::string second = http_exchange(gate.port, request);
  EXPECT_NE(std::string::npos, head_of(second).find("\nX-Version: 2\n")) << second;
  EXPECT_EQ(3, fetches_of_block());
}

// The listen address is read at start only: a reload says so in one line,
// goes on listening where it did and applies the rest.
TEST(Reload, ADirectiveReadAtStartOnlyWaitsForTheRestart) {
  TempDir dir;
  RunningNode node = start_murknode(dir);
  ASSERT_TRUE(node.process);
  TempDir gate_dir;
  RunningGateway gate = start_murkgate(gate_dir, node.port, "");
  ASSERT_TRUE(gate.process);
  const int other = free_port();
  ASSERT_TRUE(reload(gate,
                     "listen-address 127.0.0.1:" + std::to_string(other) +
                         "\nsingle-threaded\ngateway-header X-Version: 2\n",
                     "murkgate: settings reloaded from '", 1))
      << gate.process->describe();
  EXPECT_TRUE(gate.process->wait_for_output(
      "murkgate: single-threaded, listen-address changed in '", 1s))
      << gate.process->describe();
  EXPECT_NE(std::string::npos, gateway_page_head(gate.port).find("\nX-Version: 2\n"));
  EXPECT_FALSE(listens_on(gate.process->pid(), other));
}

// A folder holding murkgate with the shipped files, rc as its .murkgaterc
// unless rc is null (the shipped one then).
void install_copy(const TempDir& dir, const char* rc) {
  for (const char* file : {"murkgate", "gateway.html", "murkgate.acl", ".murkgaterc"}) {
    copy_file(build_dir() + "/" + file, dir.file(file));
  }
  chmod(dir.file("murkgate").c_str(), 0755);
  if (rc != nullptr) write_file(dir.file(".murkgaterc"), rc);
  // The shipped doors are fixed places other tests' murkgates may hold.
  write_file(dir.file(".murkgaterc"), with_private_doors(read_file(dir.file(".murkgaterc")), dir));
}

// A node port where anything that connects is counted and sent nothing.
struct WatchedNode {
  ScriptedPeer peer{[](int, int) {}};
};

TEST(Check, JudgesTheFileAndItsRuleFilesWithoutTheNode) {
  struct Case {
    const char* rc;  // null: the shipped file
    int status;
    std::vector<std::string> lines;  // in the output, in this order
  };
  const Case cases[] = {
      {nullptr, 0, {"murkgate: checking '", "' and the rule files it names are sound\n"}},
      {"wafer a=1\nbogus line\nblockfile missing.block\nblock-retries 101\naclfile bad.acl\n",
       1,
       {"murkgate: checking '",
        "murkgate: unrecognized directive in configuration file at line number 2:\nbogus line\n",
        "murkgate: bad number '101' for block-retries in configuration file at line number 4\n",
        "murkgate: can't read blockfile 'missing.block': No such file or directory\n",
        "murkgate: bad line in aclfile 'bad.acl' at line number 3: Invalid argument\n"
        "permit 127.0.0.1 10.0.0.0/99\n",
        "' or a rule file it names has errors\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc != nullptr ? c.rc : "(shipped)");
    TempDir dir;
    install_copy(dir, c.rc);
    write_file(dir.file("bad.acl"), "# comment\npermit 127.0.0.1\npermit 127.0.0.1 10.0.0.0/99\n");
    WatchedNode node;
    std::unique_ptr<Process> check = Process::start(
        {dir.file("murkgate"), "-p", std::to_string(node.peer.port()), "--check"}, dir.path());
    ASSERT_TRUE(check);
    EXPECT_EQ(c.status, check->wait(20s)) << check->describe();
    const std::string output = check->output();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = output.find(line, at);
      EXPECT_NE(std::string::npos, at) << line << "\n" << output;
      if (at == std::string::npos) break;
    }
    EXPECT_EQ(0, node.peer.connections());
  }
}

// A normal start reads the file before it tries the node: a bad line ends
// it at once, and the node never hears of it.
TEST(Check, ABadLineEndsAStartBeforeTheNodeIsTried) {
  TempDir dir;
  install_copy(dir, "bogus line\n");
  WatchedNode node;
  std::unique_ptr<Process> gate =
      Process::start({dir.file("murkgate"), "-p", std::to_string(node.peer.port())}, dir.path());
  ASSERT_TRUE(gate);
  EXPECT_EQ(1, gate->wait(20s)) << gate->describe();
  EXPECT_NE(std::string::npos,
            gate->output().find(
                "murkgate: unrecognized directive in configuration file at line number 1:\n"));
  EXPECT_EQ(std::string::npos, gate->output().find("attempting secret handshake"));
  EXPECT_EQ(0, node.peer.connections());
}

}  // namespace
