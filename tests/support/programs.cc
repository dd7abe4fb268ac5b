// Test support: starting murknode, murkgate and murkput.
#include "tests/support/programs.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/net.h"

namespace murk_test {

RunningNode start_murknode(const TempDir& dir,
                           const std::vector<std::string>& extra,
                           const std::string& store) {
  RunningNode node;
  node.store = store.empty() ? dir.file("store") : store;
  // Port 0: the node takes a free port itself and names it in its ready
  // line, so no other program can take it between a look and the bind.
  std::vector<std::string> argv = {build_dir() + "/murknode", "-p", "0", "-d", node.store};
  argv.insert(argv.end(), extra.begin(), extra.end());
  node.process = Process::start(argv);
  if (!node.process) return node;
  const std::string ready = "murknode: ready on 127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string output;
  while ((output = node.process->output()).find(ready) == std::string::npos &&
         node.process->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const size_t at = output.find(ready);
  if (at == std::string::npos) {
    node.process->stop();
    return node;
  }
  node.port = std::atoi(output.c_str() + at + ready.size());
  return node;
}

std::string with_private_doors(const std::string& rc, const TempDir& dir) {
  std::string out;
  size_t at = 0;
  while (at < rc.size()) {
    size_t end = rc.find('\n', at);
    if (end == std::string::npos) end = rc.size();
    const std::string line = rc.substr(at, end - at);
    if (line.rfind("relay-port", 0) == 0) {
      out += "relay-port " + std::to_string(free_port());
    } else if (line.rfind("listen-socket", 0) == 0) {
      out += "listen-socket " + dir.file("murkgate.sock");
    } else if (line.rfind("site-origin-table $XDG_DATA_HOME/", 0) == 0) {
      out += "site-origin-table " + dir.file("site-origins");
    } else {
      out += line;
    }
    if (end < rc.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

RunningGateway start_murkgate(const TempDir& dir, int node_port,
                              const std::string& rc,
                              const std::vector<std::string>& args,
                              bool wait_listening) {
  RunningGateway gateway;
  gateway.dir = dir.path();
  const std::string binary = dir.file("murkgate");
  copy_file(build_dir() + "/murkgate", binary);
  chmod(binary.c_str(), 0755);
  copy_file(build_dir() + "/gateway.html", dir.file("gateway.html"));
  // The access list the shipped .murkgaterc names.
  copy_file(build_dir() + "/murkgate.acl", dir.file("murkgate.acl"));
  std::vector<std::string> argv = {binary, "-b", "", "-p", std::to_string(node_port)};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!wait_listening) {
    write_file(dir.file(".murkgaterc"), with_private_doors(rc, dir));
    gateway.port = free_port();
    argv[2] = std::to_string(gateway.port);
    gateway.process = Process::start(argv, dir.path());
    return gateway;
  }
  gateway.process = start_listening(
      [&](int port) {
        // Each start its own relay door too: a murkgate that ended because
        // another program took the last one's port is not sent there again.
        write_file(dir.file(".murkgaterc"), with_private_doors(rc, dir));
        argv[2] = std::to_string(port);
        return argv;
      },
      dir.path(), &gateway.port);
  // The start's one probe, which tests of the relay's log count on.
  if (gateway.process && listens_on(gateway.process->pid(), gateway.port)) {
    wait_for_port(gateway.port, 20s);
  }
  return gateway;
}

std::unique_ptr<Process> start_listening(
    const std::function<std::vector<std::string>(int port)>& argv_for, const std::string& cwd,
    int* port) {
  // Another program may take the free port before murkgate binds it:
  // murkgate then ends, and a probe of the port could reach that program.
  // So the wait is for murkgate's own listener, and a murkgate that could
  // not bind is started again on another port.
  std::unique_ptr<Process> process;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    *port = free_port();
    process = Process::start(argv_for(*port), cwd);
    if (!process) return process;
    // Long enough for a start on a loaded machine; a murkgate that ended
    // ends the wait at once.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!listens_on(process->pid(), *port) && process->running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (process->running() ||
        (process->output() + process->errors()).find("can't bind") == std::string::npos) {
      break;
    }
  }
  return process;
}

int run_murkput(const std::vector<std::string>& args, std::string* out,
                std::string* err) {
  std::vector<std::string> argv = {build_dir() + "/murkput"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::unique_ptr<Process> process = Process::start(argv);
  // Waiting first lets the captured files fill up before they are read. Without an end after 120 s
  // the status is -1, and the destructor then stops the child.
  const int status = process->wait(120000ms);
  if (out) *out = process->output();
  if (err) *err = process->errors();
  return status;
}

}  // namespace murk_test
