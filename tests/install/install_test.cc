// "cmake --install" into a temporary prefix: the layout, the link
// PREFIX/bin/murkgate, the user units naming that prefix, and the installed
// programs serving the installed gateway page through the link (murkgate
// finds its folder from its real path, not from the link's).
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace murk_test;

bool is_file(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string link_target(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

TEST(Install, PutsEachFileInPlaceAndTheLinkedProgramFindsItsFolder) {
  TempDir dir;
  const std::string prefix = dir.file("prefix");
  auto install = Process::start({MURK_CMAKE_COMMAND, "--install", build_dir(), "--prefix", prefix});
  ASSERT_TRUE(install);
  ASSERT_EQ(0, install->wait(60s)) << install->describe();

  for (const char* file :
       {"lib/murkgate/murkgate", "lib/murkgate/.murkgaterc", "lib/murkgate/gateway.html",
        "lib/murkgate/murkgate.acl",
        "lib/murkgate/blockfile.sample", "lib/murkgate/cookiefile.sample",
        "lib/murkgate/trustfile.sample", "lib/murkgate/forwardfile.sample",
        "lib/murkgate/aclfile.sample", "bin/murknode", "bin/murkput",
        "share/man/man1/murkgate.1", "share/man/man1/murknode.1", "share/man/man1/murkput.1",
        "share/systemd/user/murknode.service", "share/systemd/user/murkgate.service"}) {
    EXPECT_TRUE(is_file(prefix + "/" + file)) << file;
  }
  EXPECT_EQ(read_file(source_dir() + "/conf/murkgaterc"),
            read_file(prefix + "/lib/murkgate/.murkgaterc"));
  // Relative, so that a staged or moved prefix keeps it.
  EXPECT_EQ("../lib/murkgate/murkgate", link_target(prefix + "/bin/murkgate"));

  const std::string unit = read_file(prefix + "/share/systemd/user/murkgate.service");
  EXPECT_NE(std::string::npos,
            unit.find("ExecStart=" + prefix + "/lib/murkgate/murkgate ")) << unit;
  EXPECT_NE(std::string::npos, unit.find("Requires=murknode.service")) << unit;
  EXPECT_EQ(std::string::npos, unit.find("@PREFIX@")) << unit;
  const size_t exec = unit.find("\nExecStart=");
  ASSERT_NE(std::string::npos, exec) << unit;
  const std::string exec_line = unit.substr(exec + 1, unit.find('\n', exec + 1) - exec - 1);
  EXPECT_EQ(std::string::npos, exec_line.find(" -w")) << "no password on a command line";
  EXPECT_NE(std::string::npos,
            read_file(prefix + "/share/systemd/user/murknode.service")
                .find("ExecStart=" + prefix + "/bin/murknode\n"));

  // The node picks its port and names it.
  auto node = Process::start({prefix + "/bin/murknode", "-p", "0", "-d", dir.file("store")});
  ASSERT_TRUE(node);
  const std::string ready = "murknode: ready on 127.0.0.1:";
  ASSERT_TRUE(node->wait_for_output(ready, 20s)) << node->describe();
  const std::string node_output = node->output();
  const int node_port = std::atoi(node_output.c_str() + node_output.find(ready) + ready.size());
  // Its doors elsewhere than the shipped ones, which other tests' murkgates
  // may hold.
  const std::string rc_path = prefix + "/lib/murkgate/.murkgaterc";
  write_file(rc_path, with_private_doors(read_file(rc_path), dir));
  int browse_port = 0;
  auto gate = start_listening(
      [&](int port) {
        return std::vector<std::string>{prefix + "/bin/murkgate", "-n", "127.0.0.1", "-p",
                                        std::to_string(node_port), "-b", std::to_string(port)};
      },
      dir.path(), &browse_port);
  ASSERT_TRUE(gate);
  ASSERT_TRUE(listens_on(gate->pid(), browse_port)) << gate->describe();
  const std::string answer =
      http_exchange(browse_port, "GET http://murk/ HTTP/1.0\r\n\r\n");
  // The installed configuration's gateway-header lines come after these.
  EXPECT_EQ(0u, answer.find("HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html\n"))
      << gate->describe();
  const size_t body = answer.find("\n\n");
  ASSERT_NE(std::string::npos, body) << answer;
  EXPECT_EQ(read_file(prefix + "/lib/murkgate/gateway.html"), answer.substr(body + 2))
      << gate->describe();
}

}  // namespace
