// murkgate's start-up as the relay sees it: the configuration file's errors,
// the listen address and port, and a port that is taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/relay_support.h"

namespace {

using namespace std::chrono_literals;

// One run of murkgate in a fresh directory with a scripted node of its own. Members are destroyed
// in reverse order, so the process object goes first, then the node, then the directory.
struct Start {
  murk_test::TempDir dir;
  std::unique_ptr<murk_test::NodePeer> node = relay_test::start_scripted_node();
  std::unique_ptr<murk_test::Process> process;
  // Writes rc (unless null) and runs murkgate until it ends.
  int run(const char* rc, const std::vector<std::string>& args) {
    // Null and "" are different cases: null leaves the directory without a configuration file,
    // while "" supplies an empty one.
    if (rc != nullptr) murk_test::write_file(dir.file(".murkgaterc"), rc);
    return relay_test::run_until_exit(dir, node->port(), args, &process);
  }
  // Reads through the pointer that run() fills in, so call it only after run().
  std::string output() const { return process->output(); }
};

TEST(RelayStartup, MissingConfigurationFileEndsWithStatusOne) {
  Start start;
  // The free port rules out a port clash as the reason for status 1.
  EXPECT_EQ(1, start.run(nullptr, {"-b", std::to_string(murk_test::free_port())}));
  EXPECT_NE(std::string::npos,
            start.output().find("murkgate: can't open configuration file '" +
                                start.dir.file(".murkgaterc") +
                                "': No such file or directory\n"
                                "To fix this, copy .murkgaterc to the murkgate directory\n"))
      << start.process->describe();
}

TEST(RelayStartup, EveryUnrecognisedDirectiveIsReportedWithItsLine) {
  Start start;
  // Comments and blank lines count towards the line number: "# rc" is 1, "debug 0" is 2,
  // "frobnicate" is 3, the three empty lines are 4 to 6, and "Listen-Adress" is 7.
  EXPECT_EQ(1, start.run("# rc\ndebug 0\nfrobnicate yes # c\n\n\n\nListen-Adress :1\n",
                         {"-b", std::to_string(murk_test::free_port())}));
  // One search string holds both reports, so they must come in file order with nothing between
  // them, each echoing its line with any trailing comment.
  EXPECT_NE(std::string::npos,
            start.output().find(
                "murkgate: unrecognized directive in configuration file at line number 3:\n"
                "frobnicate yes # c\n"
                "murkgate: unrecognized directive in configuration file at line number 7:\n"
                "Listen-Adress :1\n"))
      << start.process->describe();
}

TEST(RelayStartup, InvalidBindPortSpecs) {
  // The ports are zero, not a number, negative behind an empty host, and above 65535.
  for (const char* spec : {"127.0.0.1:0", "127.0.0.1:x", ":-5", "127.0.0.1:70000"}) {
    SCOPED_TRACE(spec);
    Start start;
    // No -b here, so the directive is what supplies the bad port.
    EXPECT_EQ(1, start.run((std::string("listen-address ") + spec + "\n").c_str(), {}));
    EXPECT_NE(std::string::npos,
              start.output().find(std::string("murkgate: invalid bind port spec ") + spec))
        << start.process->describe();
  }
}

TEST(RelayStartup, UnopenableLogAndJarFilesAreReportedBeforeTheEnd) {
  Start start;
  // Port 0 makes the bind spec the third error, which shows that neither unopenable file cuts the
  // checks short.
  EXPECT_EQ(1, start.run("logfile /nonexistent/murk.log\njarfile /nonexistent/murk.jar\n"
                         "listen-address 127.0.0.1:0\n",
                         {}));
  // Every start-up check still runs and reports, on standard output.
  EXPECT_NE(std::string::npos,
            start.output().find(
                "murkgate: can't open logfile '/nonexistent/murk.log': No such file or directory\n"
                "murkgate: can't open jarfile '/nonexistent/murk.jar': No such file or directory\n"
                "murkgate: invalid bind port spec 127.0.0.1:0"))
      << start.process->describe();
}

TEST(RelayStartup, PortInUseEndsWithTheBindMessages) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from the initialiser, so the kernel picks an unused port; getsockname
  // below reads it back.
  ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(taken, 1));
  socklen_t length = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  Start start;
  // The empty configuration gets murkgate past the missing-file error and leaves the listen
  // address at its loopback default.
  EXPECT_EQ(1, start.run("", {"-b", std::to_string(port)}));
  const std::string p = std::to_string(port);
  EXPECT_NE(std::string::npos,
            start.output().find("murkgate: can't bind 127.0.0.1:" + p +
                                ": Address already in use\n"
                                "There may be another quellspire or some other proxy "
                                "running on port " + p + "\n"))
      << start.process->describe();
  // Held open until murkgate has ended, since closing it earlier would free the port.
  close(taken);
}

TEST(RelayStartup, ListensOnTheLoopbackUnlessAnAddressIsGiven) {
  struct Case {
    const char* rc;
    const char* bound;    // shown by the debug-bit-2 line
    bool on_second_loopback;  // reachable on 127.0.0.2
  };
  // The expected line carries gateway.port, not the 9000 written here, so only the address part of
  // the directive shows in the result.
  const Case cases[] = {
      {"debug 2\n", "127.0.0.1", false},
      {"debug 2\nlisten-address 127.0.0.2:9000\n", "127.0.0.2", true},
      {"debug 2\nlisten-address :9000\n", "INADDR_ANY", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    murk_test::TempDir dir;
    auto node = relay_test::start_scripted_node();
    murk_test::RunningGateway gateway = murk_test::start_murkgate(dir, node->port(), c.rc,
                                                                  {}, false);
    const std::string line = std::string("murkgate: bind (") + c.bound + ", " +
                             std::to_string(gateway.port) + ")\n";
    ASSERT_TRUE(gateway.process->wait_for_output(line, 20s)) << gateway.process->describe();
    // Connecting before murkgate is ready could be refused, which would look the same as an
    // address it does not listen on.
    ASSERT_TRUE(gateway.process->wait_for_output("ready to serve", 5s))
        << gateway.process->describe();
    const int fd = murk_test::connect_tcp(gateway.port, "127.0.0.2");
    EXPECT_EQ(c.on_second_loopback, fd >= 0);
    if (fd >= 0) close(fd);
  }
}

}  // namespace
