// Test support: the real programs users forward through, as peers of the
// forwarding tests, each started in the foreground from a scratch folder
// with its own configuration, on loopback, and stopped when the fixture
// goes: tinyproxy as an HTTP proxy, dante's danted as a SOCKS4 server, and an
// OpenSSH client's dynamic forward (against a local sshd) as a SOCKS4A
// server. A missing program leaves the fixture's process null and says why;
// tests then skip.
#ifndef MURK_TESTS_SUPPORT_PROXY_PEERS_H
#define MURK_TESTS_SUPPORT_PROXY_PEERS_H

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/process.h"

namespace peer_test {

using namespace std::chrono_literals;

inline bool have_program(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Runs a short command to its end; true on exit status 0.
inline bool run_command(const std::vector<std::string>& argv, std::string* why) {
  auto process = murk_test::Process::start(argv);
  if (process && process->wait(20s) == 0) return true;
  if (why != nullptr) *why = process ? process->describe() : "cannot start " + argv[0];
  return false;
}

struct Peer {
  std::unique_ptr<murk_test::Process> process;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string log;      // the peer's own log file, where it has one
  std::string missing;  // set when the program is not installed
  std::string failure;  // set when it would not come up

  std::string log_text() const { return log.empty() ? "" : murk_test::read_file(log); }
  std::string describe() const {
    return (process ? process->describe() : failure) + "--- peer log ---\n" + log_text();
  }
};

// Waits until the peer listens; fills failure otherwise.
inline void await_listening(Peer* peer, std::chrono::milliseconds timeout = 10s) {
  if (!murk_test::wait_for_port(peer->port, timeout, peer->host)) {
    peer->failure = "not listening on " + peer->host + ":" + std::to_string(peer->port) +
                    "\n" + (peer->process ? peer->process->describe() : "");
    peer->process.reset();
  }
}

// tinyproxy on host:port that relays only to the hosts in allowed (extended
// regular expressions), so it never looks up any other name.
inline Peer start_tinyproxy(const murk_test::TempDir& dir, const std::string& host,
                            int port,
                            const std::vector<std::string>& allowed = {"^127\\.0\\.0\\.2$"}) {
  Peer peer;
  peer.host = host;
  peer.port = port;
  if (!have_program("/usr/bin/tinyproxy")) {
    peer.missing = "tinyproxy is not installed (.ci/run installs it)";
    return peer;
  }
  peer.log = dir.file("tinyproxy.log");
  std::string filter;
  for (const std::string& pattern : allowed) filter += pattern + "\n";
  murk_test::write_file(dir.file("allow.txt"), filter);
  murk_test::write_file(dir.file("tinyproxy.conf"),
                        "Port " + std::to_string(port) + "\nListen " + host +
                            "\nTimeout 60\nMaxClients 50\nLogFile \"" + peer.log +
                            "\"\nLogLevel Info\nAllow 127.0.0.0/8\nFilter \"" +
                            dir.file("allow.txt") +
                            "\"\nFilterType ere\nFilterDefaultDeny Yes\n");
  peer.process = murk_test::Process::start(
      {"/usr/bin/tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")});
  await_listening(&peer);
  return peer;
}

// danted, SOCKS4 (and 5) without authentication, on 127.0.0.1.
inline Peer start_danted(const murk_test::TempDir& dir) {
  Peer peer;
  if (!have_program("/usr/sbin/danted")) {
    peer.missing = "danted is not installed (package dante-server; .ci/run installs it)";
    return peer;
  }
  peer.port = murk_test::free_port();
  peer.log = dir.file("danted.log");
  // A rule must span lines: danted refuses one written on a single line.
  std::string config = "logoutput: " + peer.log + "\ninternal: 127.0.0.1 port = " +
                       std::to_string(peer.port) +
                       "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
  if (geteuid() == 0) config += "user.privileged: root\nuser.unprivileged: nobody\n";
  config +=
      "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error connect disconnect\n}\n"
      "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n"
      "  log: error connect disconnect\n}\n";
  murk_test::write_file(dir.file("danted.conf"), config);
  peer.process = murk_test::Process::start(
      {"/usr/sbin/danted", "-f", dir.file("danted.conf"), "-p", dir.file("danted.pid")});
  await_listening(&peer);
  return peer;
}

// A local sshd and an ssh client logged in to it whose dynamic forward
// (-D) serves SOCKS4 and SOCKS4A on 127.0.0.1. The client is the peer; the
// sshd stays in `server`.
struct SshSocks : Peer {
  std::unique_ptr<murk_test::Process> server;
  ~SshSocks() {
    process.reset();  // the client first, so its session on the server ends
    server.reset();
  }
};

inline std::unique_ptr<SshSocks> start_ssh_socks(const murk_test::TempDir& dir) {
  auto peer = std::make_unique<SshSocks>();
  if (!have_program("/usr/sbin/sshd") || !have_program("/usr/bin/ssh") ||
      !have_program("/usr/bin/ssh-keygen")) {
    peer->missing = "sshd or ssh is not installed (packages openssh-server and "
                    "openssh-client; .ci/run installs them)";
    return peer;
  }
  // sshd insists on its privilege-separation folder.
  mkdir("/run/sshd", 0755);
  for (const char* key : {"hostkey", "clientkey"}) {
    if (!run_command({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                      dir.file(key)},
                     &peer->failure)) {
      return peer;
    }
  }
  murk_test::copy_file(dir.file("clientkey.pub"), dir.file("authorized_keys"));
  const int ssh_port = murk_test::free_port();
  // StrictModes no: the scratch folder's parent (/tmp) is world-writable.
  murk_test::write_file(
      dir.file("sshd_config"),
      "ListenAddress 127.0.0.1:" + std::to_string(ssh_port) + "\nHostKey " +
          dir.file("hostkey") + "\nPidFile " + dir.file("sshd.pid") +
          "\nAuthorizedKeysFile " + dir.file("authorized_keys") +
          "\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
          "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nUsePAM no\n");
  peer->server = murk_test::Process::start(
      {"/usr/sbin/sshd", "-D", "-e", "-f", dir.file("sshd_config")});
  if (!murk_test::wait_for_port(ssh_port, 10s)) {
    peer->failure = "sshd not listening\n" + peer->server->describe();
    return peer;
  }
  peer->port = murk_test::free_port();
  const std::string user = geteuid() == 0 ? "root" : (getenv("USER") ? getenv("USER") : "");
  peer->process = murk_test::Process::start(
      {"/usr/bin/ssh", "-F", "/dev/null", "-N", "-D",
       "127.0.0.1:" + std::to_string(peer->port), "-p", std::to_string(ssh_port), "-i",
       dir.file("clientkey"), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
       "-o", "UserKnownHostsFile=" + dir.file("known_hosts"), "-o",
       "ExitOnForwardFailure=yes", user + "@127.0.0.1"});
  await_listening(peer.get());
  if (!peer->process) peer->failure += peer->server->describe();
  return peer;
}

}  // namespace peer_test

// Skips the test when the peer's program is missing, fails it when the peer
// would not come up.
#define REQUIRE_PEER(peer)                                      \
  do {                                                          \
    if (!(peer).missing.empty()) GTEST_SKIP() << (peer).missing; \
    ASSERT_TRUE((peer).process) << (peer).failure;              \
  } while (0)

#endif  // MURK_TESTS_SUPPORT_PROXY_PEERS_H
