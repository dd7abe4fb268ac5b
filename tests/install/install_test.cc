// "cmake --install" into a temporary prefix: the layout, the link
// PREFIX/bin/murkgate, the user units naming that prefix, and the installed
// programs serving the installed gateway page through the link (murkgate
// finds its folder from its real path, not from the link's); and a second
// install over the user's edits, which keeps them.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gateway_pages.h"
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

// Runs "cmake --install" of the build into prefix; its output in *output.
void install_into(const std::string& prefix, std::string* output = nullptr) {
  auto install = Process::start({MURK_CMAKE_COMMAND, "--install", build_dir(), "--prefix", prefix});
  ASSERT_TRUE(install);
  ASSERT_EQ(0, install->wait(60s)) << install->describe();
  if (output != nullptr) *output = install->output() + install->errors();
}

TEST(Install, AnInstallOverAnotherKeepsTheUsersFilesAndPutsTheNewOnesBeside) {
  TempDir dir;
  const std::string prefix = dir.file("prefix");
  const std::string home = prefix + "/lib/murkgate/";
  ASSERT_NO_FATAL_FAILURE(install_into(prefix));
  const std::string shipped_rc = read_file(source_dir() + "/conf/murkgaterc");
  // The user's edits: a directive turned off, a line of their own, a page.
  const size_t line = shipped_rc.find("\nhelpful-pages\n");
  ASSERT_NE(std::string::npos, line);
  const std::string edited = shipped_rc.substr(0, line + 1) + "#" +
                             shipped_rc.substr(line + 1) + "logfile mine.log\n";
  write_file(home + ".murkgaterc", edited);
  write_file(home + "gateway.html", "<p>my page</p>\n");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "second install" : "third install");
    std::string output;
    ASSERT_NO_FATAL_FAILURE(install_into(prefix, &output));
    EXPECT_EQ(edited, read_file(home + ".murkgaterc"));
    EXPECT_EQ(shipped_rc, read_file(home + ".murkgaterc.new"));
    EXPECT_EQ("<p>my page</p>\n", read_file(home + "gateway.html"));
    EXPECT_EQ(read_file(source_dir() + "/conf/gateway.html"), read_file(home + "gateway.html.new"));
    // Files nobody changed are simply up to date.
    EXPECT_FALSE(is_file(home + "murkgate.acl.new"));
    EXPECT_NE(std::string::npos,
              output.find("Kept your " + home + ".murkgaterc; the shipped one is beside it as "
                          ".murkgaterc.new\n"))
        << output;
    EXPECT_NE(std::string::npos, output.find("Kept your " + home + "gateway.html;")) << output;
    // One line per directive the new file sets and the kept one does not.
    EXPECT_NE(std::string::npos,
              output.find("  .murkgaterc.new sets 'helpful-pages', which yours does not\n"))
        << output;
    EXPECT_EQ(std::string::npos, output.find("sets 'missing-documents'")) << output;
    EXPECT_EQ(std::string::npos, output.find("sets 'logfile'")) << output;
  }
}

// systemd's own measure of the units' sandbox, read from the installed
// files: below 5.0 ("OK" or better) for both.
TEST(Install, TheUserUnitsAreSandboxed) {
  if (!is_file("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze here";
  TempDir dir;
  const std::string prefix = dir.file("prefix");
  ASSERT_NO_FATAL_FAILURE(install_into(prefix));
  // It wants a runtime folder even when it reads files only.
  const std::string runtime = dir.file("runtime");
  ASSERT_EQ(0, ::mkdir(runtime.c_str(), 0700));
  for (const char* unit : {"murkgate.service", "murknode.service"}) {
    SCOPED_TRACE(unit);
    auto analyze = Process::start({"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime,
                                   "/usr/bin/systemd-analyze", "security", "--offline=yes",
                                   "--user", prefix + "/share/systemd/user/" + unit});
    ASSERT_TRUE(analyze);
    analyze->wait(60s);
    const std::string out = analyze->output();
    const std::string mark = "Overall exposure level for " + std::string(unit) + ": ";
    const size_t at = out.find(mark);
    ASSERT_NE(std::string::npos, at) << analyze->describe();
    EXPECT_LT(std::atof(out.c_str() + at + mark.size()), 5.0) << out.substr(at);
  }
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
        "lib/murkgate/aclfile.sample", "bin/murknode", "bin/murkput", "bin/murkbrowse",
        "share/man/man1/murkgate.1", "share/man/man1/murknode.1", "share/man/man1/murkput.1",
        "share/man/man1/murkbrowse.1",
        "share/systemd/user/murknode.service", "share/systemd/user/murkgate.service",
        "share/doc/murkgate/README.md"}) {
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
  // A reload rereads the configuration; the sandbox leaves murkgate's folder
  // and the runtime folder (its unix socket) writable.
  EXPECT_NE(std::string::npos, unit.find("\nExecReload=/bin/kill -USR1 $MAINPID\n")) << unit;
  EXPECT_NE(std::string::npos, unit.find("\nReadWritePaths=" + prefix + "/lib/murkgate %t\n"))
      << unit;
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
  EXPECT_EQ(gateway_page_as_sent(read_file(prefix + "/lib/murkgate/gateway.html"), true),
            answer.substr(body + 2))
      << gate->describe();
}

}  // namespace
