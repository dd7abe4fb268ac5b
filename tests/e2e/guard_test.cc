// The anonymity guard seen from a browser and from a local user: the switch
// lockout, the password that neither ps, /proc nor the console shows, and the
// warnings about empty and short passwords.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gateway_pages.h"
#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/site_redirect.h"

namespace {

using namespace murk_test;

// Runs a real murkgate in front of a real murknode and checks both by what they answer over HTTP,
// what they print and what /proc shows of them. The Guard fixture starts the node before each
// test; a test then starts its gateway through start(), or directly through
// start_with_environment() when it needs several, and sends requests with get(). Tests that assert
// something is absent from a log or a /proc file also look for text that must be there, so that an
// empty read cannot pass. Switch state and wrong guesses build up inside one gateway, so the order
// of requests within a test matters.
constexpr char password[] = "guard-test-password";
constexpr char mask[] = "*******************";  // as long as the password
constexpr char on_text[] = "Web blocking is <b>ON</b>";
constexpr char off_text[] = "Web blocking is <b>OFF</b>";


// The header block of an answer, up to and including its empty line.
std::string head_of(const std::string& answer) {
  // The search is for two bare line feeds, so this suits answers whose head lines end in "\n"; a
  // head ending in "\r\n\r\n" holds no such pair. Without a match the whole answer counts as head.
  const size_t end = answer.find("\n\n");
  return end == std::string::npos ? answer : answer.substr(0, end + 2);
}

std::string shipped_configuration() { return read_file(source_dir() + "/conf/murkgaterc"); }

// Each line in headers must bring its own "\r\n", because the empty line that ends the request is
// appended directly after them.
std::string get(int port, const std::string& target, const std::string& headers = "") {
  return http_exchange(port, "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n");
}

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A web server on 127.0.0.2 that answers every request with one page.
std::unique_ptr<ScriptedPeer> start_web_server() {
  return std::make_unique<ScriptedPeer>(
      [](int fd, int) {
        // Reads the request up to its empty line before answering. An empty string from recv_line
        // also ends the loop, so a connection that yields nothing more cannot keep it spinning.
        for (;;) {
          const std::string line = recv_line(fd);
          if (line.empty() || line == "\r\n" || line == "\n") break;
        }
        send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfrom the web\n");
      },
      "127.0.0.2");
}

// /proc/PID/<name> of a running process, NULs and all.
std::string proc_file(pid_t pid, const char* name) {
  return read_file("/proc/" + std::to_string(pid) + "/" + name);
}

// murkgate started as a local user would: through env, so that the password
// can come from the environment; the pid is murkgate's own (env execs it).
RunningGateway start_with_environment(const TempDir& dir, int node_port, const std::string& rc,
                                      const std::vector<std::string>& environment,
                                      const std::vector<std::string>& args) {
  RunningGateway gateway;
  gateway.dir = dir.path();
  const std::string binary = dir.file("murkgate");
  copy_file(build_dir() + "/murkgate", binary);
  copy_file(build_dir() + "/gateway.html", dir.file("gateway.html"));
  copy_file(build_dir() + "/murkgate.acl", dir.file("murkgate.acl"));  // the shipped rc names it
  write_file(dir.file(".murkgaterc"), with_private_doors(rc, dir));
  gateway.process = start_listening(
      [&](int port) {
        std::vector<std::string> argv = {"/usr/bin/env"};
        // env takes leading NAME=VALUE words as settings and the first other word as the program,
        // so the environment has to come before the binary.
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {binary, "-b", std::to_string(port), "-p",
                                 std::to_string(node_port)});
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      },
      dir.path(), &gateway.port);
  return gateway;
}

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a line per ClientGet, to show what the node was asked.
    node_ = start_murknode(node_dir_, {"-v", "2"});
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use node_.port
    // without checking the node again.
    ASSERT_TRUE(node_.process) << "murknode did not start";
  }
  void TearDown() override {
    // The process is null when the gateway never started or the test ran its own, hence the second
    // condition.
    if (HasFailure() && gate_.process) {
      std::fprintf(stderr, "%s\n", gate_.process->describe().c_str());
    }
  }
  // The ASSERT lines here return from this helper only, not from the test that called it. Callers
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, without which a test would go on with a
  // null process.
  void start(const std::string& rc, const std::vector<std::string>& environment,
             const std::vector<std::string>& args) {
    gate_ = start_with_environment(gate_dir_, node_.port, rc, environment, args);
    ASSERT_TRUE(gate_.process);
    ASSERT_TRUE(wait_for_port(gate_.port, 20s)) << gate_.process->describe();
  }
  int port() const { return gate_.port; }

  // Members are destroyed in reverse order, so each running program goes before the directory it
  // was started in; keep each directory declared ahead of its program.
  TempDir node_dir_;
  RunningNode node_;
  TempDir gate_dir_;
  RunningGateway gate_;
};

TEST_F(Guard, ThreeWrongPasswordsLockTheSwitchAndBlockStillSwitchesOn) {
  ASSERT_NO_FATAL_FAILURE(start("", {}, {"-w", password}));
  std::unique_ptr<ScriptedPeer> web = start_web_server();
  const std::string page = "http://127.0.0.2:" + std::to_string(web->port()) + "/page";
  const std::string right = std::string("http://murk/noblock?") + password;

  EXPECT_TRUE(holds(get(port(), right), off_text));
  EXPECT_TRUE(holds(get(port(), page), "from the web\n"));
  // The second guess goes to block and counts like the others: before the lockout a wrong password
  // is refused there too, although block needs none once the switch is locked.
  for (const char* guess : {"http://murk/noblock?guess-one", "http://murk/block?guess-two",
                            "http://murk/noblock?guess-three"}) {
    EXPECT_TRUE(holds(get(port(), guess), wrong_password_text)) << guess;
  }
  // Locked: the right password is refused and blocking stays as it was.
  EXPECT_TRUE(holds(get(port(), right), wrong_password_text));
  EXPECT_TRUE(holds(get(port(), page), "from the web\n"));
  // Switching on works whatever the password.
  const std::string on = get(port(), "http://murk/block?whatever");
  // Finding settings_head at position 0 means the answer begins with it, not merely that it
  // appears somewhere.
  EXPECT_EQ(0u, on.find(settings_head)) << on;
  EXPECT_TRUE(holds(on, on_text));
  EXPECT_TRUE(holds(get(port(), page), alert_text));
  EXPECT_TRUE(holds(get(port(), right), wrong_password_text));

  // Waits for the message before errors() is copied, since the answers may reach the test before
  // the log line does.
  ASSERT_TRUE(gate_.process->wait_for_output("locked for 60 s\n", 5s, true));
  const std::string errors = gate_.process->errors();
  // Counts the lockout messages. The right password was refused twice while locked, and those
  // refusals must not announce a further lockout.
  EXPECT_EQ(1u, [&] {
    size_t count = 0;
    for (size_t at = errors.find("locked for"); at != std::string::npos;
         at = errors.find("locked for", at + 1)) {
      ++count;
    }
    return count;
  }()) << errors;
  const std::string all = gate_.process->output() + errors;
  for (const char* guess : {"guess-one", "guess-two", "guess-three", "whatever", password}) {
    EXPECT_FALSE(holds(all, guess)) << guess;
  }
  // The page was asked for three times, but the last request came after blocking was on again and
  // got the alert, so only two may have reached the web server.
  EXPECT_EQ(2, web->connections());
}

TEST_F(Guard, ThePasswordFromTheEnvironmentIsWipedFromIt) {
  ASSERT_NO_FATAL_FAILURE(
      start("", {std::string("MURKGATE_PASSWORD=") + password, "OTHER_SETTING=kept"}, {}));
  // /proc/PID/environ shows the memory the process got its environment in, so removing the
  // variable from the process's own list would not be enough: the bytes must be overwritten.
  // start() has waited for the port, so this must be done by the time murkgate listens.
  const std::string environ = proc_file(gate_.process->pid(), "environ");
  const std::string cmdline = proc_file(gate_.process->pid(), "cmdline");
  EXPECT_FALSE(holds(environ, password));
  EXPECT_FALSE(holds(cmdline, password));
  EXPECT_TRUE(holds(environ, "OTHER_SETTING=kept")) << "not murkgate's environment";
  EXPECT_TRUE(holds(cmdline, "murkgate")) << "not murkgate's command line";

  // The password still works in both directions after the wipe, so murkgate must have kept its own
  // copy first.
  EXPECT_TRUE(holds(get(port(), std::string("http://murk/noblock?") + password), off_text));
  EXPECT_TRUE(holds(get(port(), std::string("http://murk/block?") + password), on_text));
  // The password has 19 characters, above the limit of 12, so not even the short-password warning
  // is due.
  EXPECT_FALSE(holds(gate_.process->errors(), "warning"));
}

TEST_F(Guard, ThePasswordOnTheCommandLineBecomesAMask) {
  ASSERT_NO_FATAL_FAILURE(start("debug 8\n", {}, {"-w", password, "-v", "2"}));
  const std::string cmdline = proc_file(gate_.process->pid(), "cmdline");
  EXPECT_FALSE(holds(cmdline, password));
  // Arguments in cmdline are separated by NULs. Matching the NUL on both sides shows that the mask
  // fills the whole argument, with no character of the password left at its end.
  EXPECT_TRUE(holds(cmdline, std::string("-w") + '\0' + mask + '\0')) << cmdline;

  // Mistyped switches are wrong guesses, never keys: the node hears nothing
  // of them. The header trace shows the Referer with its switch text masked,
  // and a near miss of the password is masked as well as the password.
  const std::string pw = password;
  // The password without its last character, "guard-test-passwor". Being a prefix of the password,
  // its absence from the logs further down proves the absence of the full password as well.
  const std::string near_miss = pw.substr(0, pw.size() - 1);
  for (const std::string& target :
       {"http://murk//noblock?" + pw, "http://murk/Noblock?" + pw}) {
    EXPECT_TRUE(holds(get(port(), target, "Referer: http://murk/noblock?" + pw + "\r\n"),
                      wrong_password_text))
        << target;
  }
  // Two wrong guesses have been made by now, one short of the three that lock the switch, so the
  // right password must still be accepted. Another mistyped switch before this line would break
  // it.
  EXPECT_TRUE(holds(get(port(), std::string("http://murk/noblock?") + password), off_text));
  EXPECT_TRUE(holds(get(port(), "http://murk/noblock/?" + pw), wrong_password_text));
  EXPECT_TRUE(holds(get(port(), "http://murk/KSK@x", "Referer: http://murk/NOBLOCK?" + near_miss +
                                                        "\r\n"),
                    "404 Page Not Found"));
  // The second mask is cut to 18 asterisks, the length of the near miss. The last item is spelled
  // as a std::string because all items of the list must have one type.
  for (const std::string& line : {"Referer: http://murk/noblock?" + std::string(mask),
                                  "Referer: http://murk/NOBLOCK?" + std::string(mask, 0,
                                                                                near_miss.size()),
                                  std::string("404: KSK@x\n")}) {
    EXPECT_TRUE(gate_.process->wait_for_output(line, 5s)) << line;
  }
  const std::string all = gate_.process->output() + gate_.process->errors();
  EXPECT_FALSE(holds(all, near_miss));
  // KSK@x was requested after the mistyped switches, so once its ClientGet line shows, the node's
  // log is far enough along for the absence check to mean something.
  ASSERT_TRUE(node_.process->wait_for_output("ClientGet KSK@x", 5s)) << node_.process->output();
  const std::string node_log = node_.process->output();
  // "oblock" leaves out the first letter so that it matches both "noblock" and "Noblock".
  EXPECT_FALSE(holds(node_log, "oblock")) << node_log;
}

// A password the switch cannot carry is refused at start, naming the byte
// and never the password.
TEST_F(Guard, APasswordWithAnAmpersandIsRefusedAtStart) {
  // An empty environment stands for the -w case, a filled one for MURKGATE_PASSWORD, so both ways
  // in are tried with the same password.
  for (const std::vector<std::string>& environment :
       {std::vector<std::string>{}, {"MURKGATE_PASSWORD=tom&jerry-forever"}}) {
    TempDir dir;
    copy_file(build_dir() + "/murkgate", dir.file("murkgate"));
    copy_file(build_dir() + "/gateway.html", dir.file("gateway.html"));
    write_file(dir.file(".murkgaterc"), "");
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {dir.file("murkgate"), "-p", std::to_string(node_.port), "-b",
                             std::to_string(free_port())});
    if (environment.empty()) argv.insert(argv.end(), {"-w", "tom&jerry-forever"});
    // Started directly instead of through start_with_environment(), which waits for a listening
    // port; here murkgate has to exit with status 1 without serving.
    std::unique_ptr<Process> gate = Process::start(argv, dir.path());
    ASSERT_TRUE(gate);
    EXPECT_EQ(1, gate->wait(10s)) << gate->describe();
    EXPECT_TRUE(holds(gate->errors(), "contains '&'")) << gate->describe();
    // Looks for the part after the '&', so that a message quoting only a piece of the password
    // fails too.
    EXPECT_FALSE(holds(gate->output() + gate->errors(), "jerry")) << gate->describe();
  }
}

TEST_F(Guard, EmptyAndShortPasswordsAreWarnedAbout) {
  struct Case {
    std::vector<std::string> environment;
    std::vector<std::string> args;
    const char* warning;
    const char* switch_answer;  // of "noblock?" with the password
    std::string password;
  };
  const char* empty = "the web-blocking password is empty";
  const char* short_one = "the web-blocking password has fewer than 12 characters";
  // An empty password never opens the switch, even when the request offers an empty one as well.
  // "short-pass" has 10 characters, fewer than 12, and is only warned about: it still switches
  // blocking off.
  const Case cases[] = {
      {{}, {"-w", ""}, empty, wrong_password_text, ""},
      {{"MURKGATE_PASSWORD="}, {}, empty, wrong_password_text, ""},
      {{}, {"-w", "short-pass"}, short_one, off_text, "short-pass"},
      {{"MURKGATE_PASSWORD=short-pass"}, {}, short_one, off_text, "short-pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.empty() ? "-w" : c.environment[0]);
    TempDir dir;
    RunningGateway gate = start_with_environment(dir, node_.port, "", c.environment, c.args);
    ASSERT_TRUE(gate.process);
    ASSERT_TRUE(wait_for_port(gate.port, 20s)) << gate.process->describe();
    EXPECT_TRUE(holds(get(gate.port, "http://murk/noblock?" + c.password), c.switch_answer));
    const std::string errors = gate.process->errors();
    const size_t first = errors.find(c.warning);
    EXPECT_NE(std::string::npos, first) << errors;
    // The warning must come exactly once. If it is missing, first + 1 wraps round to 0 and this
    // search finds nothing either, so only the check above fails.
    EXPECT_EQ(std::string::npos, errors.find(c.warning, first + 1)) << errors;
    // An empty string is found in every text, so the check makes sense only for a password with
    // characters in it.
    if (!c.password.empty()) {
      EXPECT_FALSE(holds(errors, c.password));
    }
  }
}

// Every answer of the gateway ends its head with the policy of the shipped
// configuration; with an empty configuration the heads are as before.
TEST_F(Guard, TheShippedPolicyEndsEveryGatewayHead) {
  const std::string page_meta = "Version\nRevision=1\nEndPart\nDocument\nInfo.Format=text/html\nEnd\n";
  ASSERT_EQ(0u, mwp_put(node_.port, "KSK@guard-page", page_meta, "<p>page</p>").find("Success"));
  const std::string split = node_dir_.file("split.bin");
  write_file(split, std::string(300000, 's'));
  std::string out, err;
  ASSERT_EQ(0, run_murkput({"-n", "127.0.0.1", "-p", std::to_string(node_.port), "-s",
                            "KSK@guard-split", split},
                           &out, &err))
      << out << err;
  // Without the relay door, whose port the alert would name.
  std::string rc = shipped_configuration();
  // Removes the line together with its line end: in "a\nrelay-port 1\nb" the match is at 1 and the
  // next line end at 14, so 13 characters go from position 2, leaving "a\nb". The line must exist
  // and must not be the first, since the search relies on the line end before it.
  rc.erase(rc.find("\nrelay-port ") + 1, rc.find('\n', rc.find("\nrelay-port ") + 1) -
                                             rc.find("\nrelay-port "));
  ASSERT_NO_FATAL_FAILURE(start(rc, {}, {"-w", password}));
  TempDir plain_dir;
  // The control: same node and same password but an empty configuration, so a difference between
  // the two gateways' answers comes from the shipped configuration.
  RunningGateway plain = start_with_environment(plain_dir, node_.port, "", {}, {"-w", password});
  ASSERT_TRUE(wait_for_port(plain.port, 20s)) << plain.process->describe();

  struct Case {
    const char* target;
    const char* status;
    bool same_body = true;  // false: the shipped helpful-pages or leak-check say more
  };
  const Case cases[] = {
      {"http://murk/KSK@guard-page", "HTTP/1.0 200 OK\n"},
      {"http://murk/KSK@guard-split", "HTTP/1.0 200 OK\n"},
      {"http://murk/", "HTTP/1.0 200 OK\n", false},
      {"http://murk/KSK@guard-missing", "HTTP/1.0 404 Page Not Found\n", false},
      {"http://murk/noblock?wrong", "HTTP/1.0 403 Access Denied\n"},
      {"http://example.test/web-bug.gif", "HTTP/1.0 403 Access Denied\n", false},
      {"http://www.site.murk/", "HTTP/1.0 200 OK\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string with = followed(port(), get(port(), c.target));
    const std::string without = get(plain.port, c.target);
    const std::string head = head_of(without);
    // Fatal, because the steps below cut the last character off head, and that needs a head that
    // is not empty.
    ASSERT_EQ(0u, head.find(c.status)) << head;
    EXPECT_FALSE(holds(without, "Content-Security-Policy"));
    // Drops the line feed of the empty line, puts the policy in its place and closes the head
    // again. The comparison is exact, so the policy must be the last header and no other header
    // may differ.
    EXPECT_EQ(head.substr(0, head.size() - 1) + policy_line + "\n", head_of(with));
    if (c.same_body) {
      // Each body is cut at the length of its own head, as the policy line makes one head longer
      // than the other.
      EXPECT_EQ(without.substr(head.size()), with.substr(head_of(with).size()));
    }
  }
}

}  // namespace
