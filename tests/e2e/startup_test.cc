// murkgate's start-up seen from outside: the usage text for bad command lines,
// the announcement, the handshake with a scripted node that refuses twice
// before it accepts, and the launch messages.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace murk_test;

// The tests compare this with the whole of standard output, so each space and the final newline
// count. Adjacent literals join without a separator, which is how the "-g" entry spans two of them
// and still prints as one line.
constexpr char usage_text[] =
    "usage: murkgate [-h] [-n nodeAddr] [-p nodePort] [-b browsePort] [-g gatewayfile]\n"
    "-h: display this help\n"
    "-n nodeAddr: address of your murkway 0.4 node, default 'localhost'\n"
    "-p nodePort: MWP port for your murkway 0.4 node, default 8481\n"
    "-b browsePort: the port murkgate listens on for browser http requests, default 8888\n"
    "-htl htlVal:    the HopsToLive value to use for Murkway requests, default 10\n"
    "-g gatewaypath: the pathname of a file to use as the html gateway page, default "
    "'./gateway.html'\n"
    "-w password:    password for 'http://[no]block?password' URLs which\n"
    "                turn web blocking on or off\n"
    "-v level:       verbosity of logging messages:\n"
    "                0=silent, 1=critical, 2=normal, 3=verbose, 4=debug\n"
    "                default is 2\n"
    "-s:             Run murkgate in single-thread mode\n"
    "-o:             Number of working threads for splitfiles (default: 24)\n"
    "-t:             Number of total threads for splitfiles (default: 32)\n";

constexpr char node_hello[] = "NodeHello\nProtocol=1.47\nNode=Murkway,0.4,5\nEndMessage\n";
// The length 4 must be given: built from a plain C string, the text would end at the first zero
// byte and come out empty. With 4 id bytes, 12 for "ClientHello\n" and 11 for "EndMessage\n" it is
// 27 bytes long, the count the scripted nodes read before they answer.
const std::string opening =
    std::string("\x00\x00\x00\x02", 4) + "ClientHello\nEndMessage\n";

// What each connection to the scripted node sent before its answer.
struct Openings {
  std::mutex mutex;
  std::vector<std::string> seen;  // guarded by mutex
  void add(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::move(bytes));
  }
  // Hands out a copy made under the lock, so a caller can walk it while connections still add to
  // the original; a later call may return more.
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

// Offsets of the texts in output, each searched after the one before; npos
// for the first one missing.
size_t find_in_order(const std::string& output, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& text : texts) {
    at = output.find(text, at);
    if (at == std::string::npos) return at;
    // Going on behind the match keeps two texts from sharing output: for "abab" and twice "ab" the
    // matches are at 0 and 2 and the result is 4.
    at += text.size();
  }
  return at;
}

TEST(MurkgateStartup, BadCommandLinesPrintTheUsageTextAndExitZero) {
  // A value missing after "-v", "-htl" or "-w", the wrong letter case in "-S" and a bare word each
  // spoil the line, even when what comes before is well formed, as in "-s -w".
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},           {"--help"}, {"node.example"}, {"-v"},
      {"-n", "host", "-htl"}, {"-S"}, {"-s", "-w"},   {"-p", "1", "extra"},
      // Only the exact word checks the configuration.
      {"--Check"},      {"-check"}, {"--check", "extra"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.front() + " ... (" + std::to_string(args.size()) + " words)");
    std::vector<std::string> argv = {build_dir() + "/murkgate"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<Process> gate = Process::start(argv);
    ASSERT_TRUE(gate);
    // Waiting for the end comes first, since the output is complete only then.
    ASSERT_EQ(0, gate->wait(10s)) << gate->describe();
    EXPECT_EQ(usage_text, gate->output());
    EXPECT_EQ("", gate->errors());
  }
}

TEST(MurkgateStartup, RetriesTheHandshakeUntilTheNodeAccepts) {
  // Declared before the peer, whose handler refers to it, so that it is destroyed after the peer.
  Openings openings;
  ScriptedPeer peer([&](int fd, int index) {
    std::string seen = recv_exactly(fd, opening.size(), 5s);
    // Connections 0 and 1 are refused and 2 is accepted, which gives the two failure lines and the
    // three connections expected below.
    send_all(fd, index < 2 ? "Failed\nReason=x\nEndMessage\n" : node_hello);
    // murkgate closes once it has the answer; nothing more may come first.
    seen += recv_until_close(fd, 5s);
    openings.add(std::move(seen));
  });
  TempDir dir;
  RunningGateway gate = start_murkgate(dir, peer.port(), "", {}, false);
  ASSERT_TRUE(gate.process);
  Process& p = *gate.process;

  ASSERT_TRUE(p.wait_for_output("attempt 1 or 100\n", 20s)) << p.describe();
  // Nothing is served before the node accepted the handshake.
  EXPECT_FALSE(wait_for_port(gate.port, 100ms));
  ASSERT_TRUE(p.wait_for_output("Launching murkgate...\n", 30s)) << p.describe();

  const std::string port = std::to_string(peer.port());
  EXPECT_NE(std::string::npos,
            find_in_order(p.output(),
                          {"murkgate: attempting secret handshake with murkway node at "
                           "localhost:" + port + " ...\n",
                           "murkgate: failed to handshake node, attempt 1 or 100\n",
                           "murkgate: failed to handshake node, attempt 2 or 100\n",
                           "murkgate: secret handshake accepted\n",
                           "Launching murkgate...\n"}))
      << p.describe();
  EXPECT_EQ(std::string::npos, p.output().find("attempt 3 or 100"));
  EXPECT_EQ(std::string::npos, p.output().find("Single thread mode"));
  EXPECT_TRUE(p.running());

  // Every attempt opened a fresh connection and sent exactly the id bytes and
  // ClientHello.
  EXPECT_EQ(3, peer.connections());
  // An entry is added only after murkgate has closed that connection, which can be later than its
  // launch message. The wait is up to 500 turns of 10 ms, about five seconds.
  for (int i = 0; i < 500 && openings.taken().size() < 3; ++i) usleep(10000);
  // Without this check the loop below would pass on an empty list.
  ASSERT_EQ(3u, openings.taken().size());
  for (const std::string& seen : openings.taken()) EXPECT_EQ(opening, seen);
}

TEST(MurkgateStartup, AnnouncesTheNodeAsGivenAndSingleThreadMode) {
  ScriptedPeer peer([&](int fd, int) {
    recv_exactly(fd, opening.size(), 3s);
    send_all(fd, node_hello);
  });
  TempDir dir;
  // Level 0 does not silence the start-up lines, and the "-n" text is announced as typed instead
  // of the default name.
  RunningGateway gate =
      start_murkgate(dir, peer.port(), "", {"-n", "127.0.0.1", "-s", "-v", "0"}, false);
  ASSERT_TRUE(gate.process);
  Process& p = *gate.process;
  ASSERT_TRUE(p.wait_for_output("Single thread mode...\n", 20s)) << p.describe();
  const std::string expected =
      "murkgate: attempting secret handshake with murkway node at 127.0.0.1:" +
      std::to_string(peer.port()) +
      " ...\n"
      "murkgate: secret handshake accepted\n"
      "Launching murkgate...\n"
      "Single thread mode...\n";
  // Compared as a prefix from the first byte: nothing may come before or between these lines,
  // while later output is free.
  EXPECT_EQ(expected, p.output().substr(0, expected.size())) << p.describe();
}

TEST(MurkgateStartup, APortThatIsNotANumberIsAnnouncedAsZero) {
  TempDir dir;
  // "abc" takes the place of the port 1 passed to the helper and is read as 0. Only the
  // announcement is checked, so no node needs to listen.
  RunningGateway gate = start_murkgate(dir, 1, "", {"-p", "abc"}, false);
  ASSERT_TRUE(gate.process);
  EXPECT_TRUE(gate.process->wait_for_output(
      "murkgate: attempting secret handshake with murkway node at localhost:0 ...\n", 10s))
      << gate.process->describe();
}

}  // namespace
