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
  write_file(dir.file(".murkgaterc"), rc);
  // Another program may take the free port before murkgate binds it:
  // murkgate then ends, and a probe of the port could reach that program.
  // So the wait is for murkgate's own listener, and a murkgate that could
  // not bind is started again on another port.
  for (int attempt = 1;; ++attempt) {
    gateway.port = free_port();
    std::vector<std::string> argv = {binary, "-b", std::to_string(gateway.port),
                                     "-p", std::to_string(node_port)};
    argv.insert(argv.end(), args.begin(), args.end());
    gateway.process = Process::start(argv, dir.path());
    if (!wait_listening || !gateway.process) return gateway;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (listens_on(gateway.process->pid(), gateway.port)) {
        // The start's one probe, which tests of the relay's log count on.
        wait_for_port(gateway.port, 20s);
        return gateway;
      }
      if (!gateway.process->running() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    const bool lost_port = !gateway.process->running() &&
                           (gateway.process->output() + gateway.process->errors())
                                   .find("can't bind") != std::string::npos;
    if (!lost_port || attempt == 5) return gateway;
  }
}

int run_murkput(const std::vector<std::string>& args, std::string* out,
                std::string* err) {
  std::vector<std::string> argv = {build_dir() + "/murkput"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::unique_ptr<Process> process = Process::start(argv);
  const int status = process->wait(120000ms);
  if (out) *out = process->output();
  if (err) *err = process->errors();
  return status;
}

}  // namespace murk_test
