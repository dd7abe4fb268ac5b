// Test support: starting murknode, murkgate and murkput.
#include "tests/support/programs.h"

#include <sys/stat.h>

#include "tests/support/net.h"

namespace murk_test {

RunningNode start_murknode(const TempDir& dir,
                           const std::vector<std::string>& extra,
                           const std::string& store) {
  RunningNode node;
  node.port = free_port();
  node.store = store.empty() ? dir.file("store") : store;
  std::vector<std::string> argv = {build_dir() + "/murknode", "-p",
                                   std::to_string(node.port), "-d", node.store};
  argv.insert(argv.end(), extra.begin(), extra.end());
  node.process = Process::start(argv);
  if (node.process &&
      !node.process->wait_for_output("murknode: ready on", 20s)) {
    node.process->stop();
  }
  return node;
}

RunningGateway start_murkgate(const TempDir& dir, int node_port,
                              const std::string& rc,
                              const std::vector<std::string>& args,
                              bool wait_listening) {
  RunningGateway gateway;
  gateway.dir = dir.path();
  gateway.port = free_port();
  const std::string binary = dir.file("murkgate");
  copy_file(build_dir() + "/murkgate", binary);
  chmod(binary.c_str(), 0755);
  copy_file(build_dir() + "/gateway.html", dir.file("gateway.html"));
  // The access list the shipped .murkgaterc names.
  copy_file(build_dir() + "/murkgate.acl", dir.file("murkgate.acl"));
  write_file(dir.file(".murkgaterc"), rc);
  std::vector<std::string> argv = {binary, "-b", std::to_string(gateway.port),
                                   "-p", std::to_string(node_port)};
  argv.insert(argv.end(), args.begin(), args.end());
  gateway.process = Process::start(argv, dir.path());
  if (wait_listening && gateway.process) wait_for_port(gateway.port, 20s);
  return gateway;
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
