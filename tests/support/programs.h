// Test support: the real programs, each started from a temporary folder.
//   murknode  -p PORT -d STORE [options]; ready when it prints its ready line
//   murkgate  copied with its own .murkgaterc (and gateway.html and the shipped
//             access list) into a folder
//   murkput   run to completion
#ifndef MURK_TESTS_SUPPORT_PROGRAMS_H
#define MURK_TESTS_SUPPORT_PROGRAMS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace murk_test {

struct RunningNode {
  std::unique_ptr<Process> process;
  int port = 0;
  std::string store;  // the key folder
};

// Starts build/murknode on a port it picks itself ("-p 0") with its store in
// dir/store (created by the node) and waits for its ready line, which names
// the port. extra: further options.
// process is null when it did not come up (the reason is in the node's output,
// see describe()).
RunningNode start_murknode(const TempDir& dir,
                           const std::vector<std::string>& extra = {},
                           const std::string& store = "");

struct RunningGateway {
  std::unique_ptr<Process> process;
  int port = 0;       // where it listens for the browser
  std::string dir;    // its folder: murkgate, .murkgaterc, gateway.html
};

// rc with its "relay-port" and "listen-socket" lines (the shipped file sets
// both to fixed places) pointed at a free port and at dir/murkgate.sock, and
// a site-origin-table under the user's data folder at dir/site-origins, so
// that murkgates of tests running side by side do not meet there.
std::string with_private_doors(const std::string& rc, const TempDir& dir);

// Copies build/murkgate, build/gateway.html and build/murkgate.acl into dir,
// writes rc (through with_private_doors) as its .murkgaterc and starts it with "-b PORT -p node_port" plus args. When
// wait_listening, waits up to 60 s until murkgate itself listens on PORT, and
// starts it again on another free port when another program took that one.
RunningGateway start_murkgate(const TempDir& dir, int node_port,
                              const std::string& rc,
                              const std::vector<std::string>& args = {},
                              bool wait_listening = true);

// Starts the murkgate that argv_for(port) runs (the program's pid must be
// murkgate's: a launcher has to exec it) on a free port, stored in *port, and
// waits up to 60 s until murkgate itself listens there; one that ended saying
// it "can't bind" is started again on another port. The process is null when
// it could not be started.
std::unique_ptr<Process> start_listening(
    const std::function<std::vector<std::string>(int port)>& argv_for, const std::string& cwd,
    int* port);

// Runs build/murkput with args; returns its exit status, with its output.
int run_murkput(const std::vector<std::string>& args, std::string* out = nullptr,
                std::string* err = nullptr);

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_PROGRAMS_H
