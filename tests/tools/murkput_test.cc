// murkput end to end against murknode: what it stores (read back with a
// ClientGet of our own), the MIME type it stores by default, the key as its
// last line of output, split files, folders as sites (served by murkgate),
// and its exit statuses and one-line reasons for failures and bad arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using murk_test::FetchedKey;
using murk_test::mwp_get;
using murk_test::run_murkput;
using murk_test::TempDir;
using namespace std::chrono_literals;

// Runs the murkput program as a child process and checks its three visible results: exit status,
// standard output and standard error. Tests that store something start a node in the fixture's
// folder, insert through put(), then read the key back with mwp_get(), so the check does not rely
// on murkput's own report. The failure test starts a separate node for each case that needs one,
// and the argument test needs none. Input bytes come from a fixed seed, so a failing run can be
// repeated with the same data.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

// Ignores one final line feed, then takes what follows the line feed before it. For "log\nKSK@a\n"
// the size is 10, so end is 9; the search back from 8 finds position 3, start becomes 4, and the
// five characters of "KSK@a" are returned. Text without an earlier line feed is returned from its
// beginning.
std::string last_line(const std::string& text) {
  if (text.empty()) return "";
  const size_t end = text.back() == '\n' ? text.size() - 1 : text.size();
  const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1));
}

// Counts line feeds, so a last line without one is not counted; a count of 1 therefore also shows
// that the line was ended.
size_t count_lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string typed(const std::string& type) {
  return "Version\nRevision=1\nEndPart\nDocument\nInfo.Format=" + type + "\nEnd\n";
}

// Runs build/murkput with its standard error on a pseudo-terminal, as a
// user's shell would, and its standard output on /dev/null. Returns the exit
// status (-1 when it could not be run or did not end within a minute), with
// what it wrote to the terminal.
int run_murkput_on_terminal(const std::vector<std::string>& args, std::string* terminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  const std::string slave_name = ::ptsname(master);
  std::vector<std::string> argv = {murk_test::build_dir() + "/murkput"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const int slave = ::open(slave_name.c_str(), O_RDWR);
    const int null = ::open("/dev/null", O_WRONLY);
    if (slave < 0 || null < 0 || ::dup2(slave, 2) < 0 || ::dup2(null, 1) < 0) ::_exit(127);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  char piece[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready = {master, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t got = ::read(master, piece, sizeof piece);
    if (got <= 0) break;  // EIO once the child closed the terminal
    terminal->append(piece, static_cast<size_t>(got));
  }
  ::close(master);
  int status = 0;
  if (std::chrono::steady_clock::now() >= deadline) ::kill(child, SIGKILL);
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The final drawing of the bar: what follows the last carriage return that
// starts a drawing.
std::string last_drawing(const std::string& terminal) {
  const size_t at = terminal.rfind("\rmurkput: [");
  return at == std::string::npos ? "" : terminal.substr(at + 1);
}

// GoogleTest builds a new fixture for each test, so keys stored by one test are unknown to the
// node of the next.
class Murkput : public ::testing::Test {
 protected:
  // ASSERT_TRUE needs a function returning void, which is why the node is kept in node_ and not
  // returned.
  void start_node(const std::vector<std::string>& extra = {}) {
    node_ = murk_test::start_murknode(dir_, extra);
    ASSERT_TRUE(node_.process != nullptr) << "murknode did not start";
  }
  // murkput against this test's node, with args after -n and -p.
  int put(std::vector<std::string> args, std::string* out, std::string* err) {
    args.insert(args.begin(),
                {"-n", "127.0.0.1", "-p", std::to_string(node_.port)});
    return run_murkput(args, out, err);
  }
  std::string input(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    murk_test::write_file(path, bytes);
    return path;
  }

  // Declared before node_ so that it is destroyed after it: the node is stopped before the folder
  // holding its store is removed.
  TempDir dir_;
  murk_test::RunningNode node_;
};

TEST_F(Murkput, StoresDataAndMetadataAndPrintsTheKeyLast) {
  start_node();
  const std::string page = "<html>hello</html>\n";
  const std::string meta =
      "Version\nRevision=1\nEndPart\nDocument\nInfo.Format=text/html\nEnd\n";
  const std::string page_file = input("index.html", page);
  const std::string meta_file = input("html.meta", meta);
  const std::string empty_file = input("empty", "");
  const std::string html = typed("text/html");
  struct Case {
    std::vector<std::string> args;
    std::string printed;  // the last line of standard output
    std::string metadata;
    std::string data;
  };
  const Case cases[] = {
      {{"KSK@site/index.html", page_file}, "KSK@site/index.html", html, page},
      {{"-r", "KSK@raw/index.html", page_file}, "KSK@raw/index.html", "", page},
      {{"-m", meta_file, "KSK@meta/index.html", page_file},
       "KSK@meta/index.html",
       meta,
       page},
      {{"-m", meta_file, "KSK@only-meta"}, "KSK@only-meta", meta, ""},
      {{"KSK@empty", empty_file}, "KSK@empty", typed("text/plain"), ""},
      {{"murkway:KSK@prefixed", page_file}, "KSK@prefixed", html, page},
      // Log lines of the library come first, the key still last.
      {{"-v", "3", "-htl", "3", "KSK@verbose", page_file},
       "KSK@verbose",
       html,
       page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    std::string out, err;
    ASSERT_EQ(0, put(c.args, &out, &err)) << err;
    EXPECT_EQ(c.printed, last_line(out)) << out;
    EXPECT_EQ("", err);
    const FetchedKey got = mwp_get(node_.port, c.printed);
    ASSERT_EQ("DataFound\n", got.reply);
    EXPECT_EQ(c.metadata, got.metadata);
    EXPECT_EQ(c.data, got.data);
  }

  // A CHK is named by the node: the printed key finds the data. At the
  // default verbosity the key is all murkput prints.
  std::string out, err;
  ASSERT_EQ(0, put({"CHK@", page_file}, &out, &err)) << err;
  EXPECT_EQ(1u, count_lines(out)) << out;
  EXPECT_EQ(0u, out.rfind("CHK@", 0));
  EXPECT_EQ(page, mwp_get(node_.port, last_line(out)).data);
}

TEST_F(Murkput, AnExistingKeyIsNotedAndStillPrinted) {
  start_node();
  const std::string file = input("a.txt", "first");
  std::string out, err;
  ASSERT_EQ(0, put({"KSK@taken", file}, &out, &err));
  ASSERT_EQ(0, put({"KSK@taken", input("b.txt", "second")}, &out, &err));
  EXPECT_EQ("KSK@taken", last_line(out));
  EXPECT_EQ("murkput: KSK@taken was already in the node (KeyCollision) and keeps what was first "
            "inserted there; to publish a site that changes, insert editions: murkput -d FOLDER "
            "--edition KEY\n",
            err);
  EXPECT_EQ("first", mwp_get(node_.port, "KSK@taken").data);
}

TEST_F(Murkput, SplitFileRoundTripsThroughItsManifest) {
  start_node();
  const std::string bytes = random_bytes(600000, 7);
  const std::string file = input("big.bin", bytes);
  std::string out, err;
  ASSERT_EQ(0, put({"-v", "3", "-s", "KSK@files/big.bin", file}, &out, &err))
      << err;
  EXPECT_EQ("KSK@files/big.bin", last_line(out));
  // Standard error is no terminal here: no progress display.
  EXPECT_EQ("", err);
  EXPECT_NE(std::string::npos,
            out.find("Queue dump: after adding new job\n/big.bin(3): 0,1,2,\n"))
      << out;

  const FetchedKey manifest = mwp_get(node_.port, "KSK@files/big.bin");
  ASSERT_EQ("DataFound\n", manifest.reply);
  EXPECT_NE(std::string::npos,
            manifest.metadata.find(
                "\nSplitFile.Size=927c0\nSplitFile.BlockCount=3\n"));
  EXPECT_NE(
      std::string::npos,
      manifest.metadata.find("\nInfo.Format=application/octet-stream\nEnd\n"));
  std::string joined;
  for (int block = 1; block <= 3; ++block) {
    const std::string field =
        "\nSplitFile.Block." + std::to_string(block) + "=";
    const size_t at = manifest.metadata.find(field);
    ASSERT_NE(std::string::npos, at) << manifest.metadata;
    const size_t start = at + field.size();
    const std::string key = manifest.metadata.substr(
        start, manifest.metadata.find('\n', start) - start);
    joined += mwp_get(node_.port, key).data;
  }
  EXPECT_TRUE(joined == bytes);

  ASSERT_EQ(0, put({"-s", "KSK@files/empty", input("empty", "")}, &out, &err));
  EXPECT_EQ(
      "Version\nRevision=1\nEndPart\nDocument\nSplitFile.Size=0\n"
      "SplitFile.BlockCount=0\nInfo.Format=text/plain\nEnd\n",
      mwp_get(node_.port, "KSK@files/empty").metadata);
  // A key without an extension takes the file's type, from every table.
  ASSERT_EQ(0, put({"-s", "KSK@files/archive", input("logs.tar.gz", "not really")}, &out, &err));
  EXPECT_NE(std::string::npos, mwp_get(node_.port, "KSK@files/archive")
                                   .metadata.find("\nInfo.Format=application/gzip\nEnd\n"));
}

// A plain insert stores the MIME type of the file's extension (the key's
// when the file has none): the user's --type rows, the library's table, the
// system's /etc/mime.types, murkput's own rows. A key once put cannot be
// corrected, so an untyped default would be a trap.
TEST_F(Murkput, APlainInsertStoresTheTypeOfItsExtension) {
  start_node();
  struct Case {
    const char* file;
    const char* key;
    const char* type;  // null: no metadata, and a note on stderr
    std::vector<std::string> options = {};
  };
  const Case cases[] = {
      {"a.css", "KSK@t/a", "text/css"},
      {"a.js", "KSK@t/b", "text/javascript"},
      {"a.mjs", "KSK@t/c", "text/javascript"},
      {"a.svg", "KSK@t/e", "image/svg+xml"},
      {"a.woff2", "KSK@t/n", "font/woff2"},
      {"a.wasm", "KSK@t/o", "application/wasm"},
      // The library's rows come first.
      {"a.ogg", "KSK@t/p", "application/x-ogg"},
      {"a.png", "KSK@t/q", "image/png"},
      {"a.html", "KSK@t/r.css", "text/html"},
      // The system's table for what the library lacks, without regard to
      // case, the longest extension first.
      {"a.gz", "KSK@t/gz", "application/gzip"},
      {"a.tar.gz", "KSK@t/tgz", "application/gzip"},
      {"A.PNG", "KSK@t/png", "image/png"},
      {"app.webmanifest", "KSK@t/wm", "application/manifest+json"},
      {"notes.md", "KSK@t/md", "text/markdown"},
      // murkput's own row for what the system's table lacks.
      {"objects.inv", "KSK@t/inv", "application/octet-stream"},
      // A file without an extension takes the key's, else text/plain.
      {"page", "KSK@t/s.html", "text/html"},
      {"README", "KSK@t/u", "text/plain"},
      {"a.unknownext", "KSK@t/v", nullptr},
      // The user's rows come before every table.
      {"b.unknownext", "KSK@t/w", "text/x-mine", {"--type", "unknownext=text/x-mine"}},
      {"b.ogg", "KSK@t/x", "audio/ogg", {"--type", ".OGG=audio/ogg"}},
      {"c.md", "KSK@t/y", "text/markdown; charset=utf-8",
       {"--type", "md=text/plain", "--type", "md=text/markdown; charset=utf-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {c.key, input(c.file, "bytes")});
    std::string out, err;
    ASSERT_EQ(0, put(args, &out, &err)) << err;
    EXPECT_EQ(std::string(c.key) + "\n", out);
    const FetchedKey got = mwp_get(node_.port, c.key);
    EXPECT_EQ("bytes", got.data);
    if (c.type != nullptr) {
      EXPECT_EQ(typed(c.type), got.metadata);
      EXPECT_EQ("", err);
    } else {
      EXPECT_EQ("", got.metadata);
      EXPECT_EQ("murkput: no MIME type known for '" + dir_.file(c.file) +
                    "': stored without one (give one with --type EXT=MIME)\n",
                err);
    }
  }
}

// At the default verbosity the library's line per chunk stays away; -v 1
// brings it back.
TEST_F(Murkput, TheLibrarysLinesPerChunkShowOnlyWithVerbosity) {
  start_node();
  const std::string file = input("two.bin", random_bytes(300000, 3));
  std::string out, err;
  ASSERT_EQ(0, put({"-s", "KSK@quiet.bin", file}, &out, &err)) << err;
  EXPECT_EQ("KSK@quiet.bin\n", out);
  ASSERT_EQ(0, put({"-v", "1", "-s", "KSK@loud.bin", file}, &out, &err)) << err;
  EXPECT_NE(std::string::npos, out.find("mwpPutKeyFromMem: SUCCESS\n")) << out;
  EXPECT_EQ("KSK@loud.bin", last_line(out));
}

// -d puts a folder as a site: a typed CHK per file and a manifest naming each
// by its path, index.html also the default, which murkgate then serves.
// Symbolic links are followed wherever they point, to files and to folders:
// documentation trees link their shared scripts from elsewhere.
TEST_F(Murkput, AFolderBecomesASiteMurkgateServes) {
  start_node();
  const std::string site = dir_.file("site");
  const std::string shared = dir_.file("shared");
  for (const std::string& folder :
       {site, site + "/css", site + "/docs", site + "/docs/deep", shared, shared + "/theme"}) {
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755)) << folder;
  }
  const std::string index = "<html><script src=js/app.js></script></html>\n";
  const std::string script = "document.title = 'ran';\n";
  murk_test::write_file(site + "/index.html", index);
  murk_test::write_file(site + "/css/site.css", "body { color: red }\n");
  murk_test::write_file(site + "/docs/deep/page.html", "<p>deep</p>\n");
  murk_test::write_file(shared + "/app.js", script);
  murk_test::write_file(shared + "/theme/theme.css", "p { margin: 0 }\n");
  // Types the library's table lacks: the system's (gz) and murkput's (inv).
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
  murk_test::write_file(site + "/docs/notes.txt.gz", gzip);
  murk_test::write_file(site + "/objects.inv", "# Sphinx inventory version 2\n");
  ASSERT_EQ(0, ::mkdir((site + "/js").c_str(), 0755));
  // A link to a file outside the site, one to a folder outside it, and a
  // link to a link.
  ASSERT_EQ(0, ::symlink("../../shared/app.js", (site + "/js/app.js").c_str()));
  ASSERT_EQ(0, ::symlink("../shared/theme", (site + "/theme").c_str()));
  ASSERT_EQ(0, ::symlink("js/app.js", (site + "/again.js").c_str()));
  ASSERT_EQ(0, ::mkfifo((site + "/pipe").c_str(), 0600));

  std::string out, err;
  ASSERT_EQ(0, put({"-d", site, "KSK@folder-site"}, &out, &err)) << err;
  EXPECT_EQ("KSK@folder-site\n", out);
  EXPECT_EQ("murkput: skipped '" + site + "/pipe': not a regular file or folder\n", err);

  const std::string manifest = mwp_get(node_.port, "KSK@folder-site").metadata;
  EXPECT_EQ(std::string::npos, manifest.find("pipe")) << manifest;

  TempDir gate_dir;
  murk_test::RunningGateway gate = murk_test::start_murkgate(gate_dir, node_.port, "");
  ASSERT_TRUE(gate.process);
  struct Case {
    const char* path;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"KSK@folder-site//", "text/html", index},
      {"KSK@folder-site//index.html", "text/html", index},
      {"KSK@folder-site//css/site.css", "text/css", "body { color: red }\n"},
      {"KSK@folder-site//docs/deep/page.html", "text/html", "<p>deep</p>\n"},
      {"KSK@folder-site//js/app.js", "text/javascript", script},
      {"KSK@folder-site//again.js", "text/javascript", script},
      {"KSK@folder-site//theme/theme.css", "text/css", "p { margin: 0 }\n"},
      {"KSK@folder-site//docs/notes.txt.gz", "application/gzip", gzip},
      {"KSK@folder-site//objects.inv", "application/octet-stream", "# Sphinx inventory version 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ("HTTP/1.0 200 OK\nConnection: close\nContent-Length: " +
                  std::to_string(c.body.size()) + "\nContent-Type: " + c.type + "\n\n" + c.body,
              murk_test::http_exchange(gate.port, std::string("GET http://murk/") + c.path +
                                                      " HTTP/1.0\r\n\r\n"))
        << gate.process->describe();
  }
}

// A folder that cannot be walked whole is not put at all: a link that leads
// back into a folder it lies in, a link to itself, a dangling link. The one
// line names the link.
TEST_F(Murkput, AFolderWithABrokenLinkIsRefusedNamingIt) {
  start_node();
  struct Case {
    const char* name;
    const char* link;    // below the site folder
    const char* target;  // what the link says
    std::string reason;
  };
  const Case cases[] = {
      {"loop to the site", "sub/up", "..", "symbolic link loop: '%s/sub/up' leads back to the folder '%s' it lies in"},
      {"loop to itself", "self", "self", "symbolic link loop at '%s/self': Too many levels of symbolic links"},
      {"dangling", "gone.js", "nowhere.js", "cannot examine '%s/gone.js': No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const std::string site = folder.file("site");
    ASSERT_EQ(0, ::mkdir(site.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((site + "/sub").c_str(), 0755));
    murk_test::write_file(site + "/index.html", "<p>x</p>");
    ASSERT_EQ(0, ::symlink(c.target, (site + "/" + c.link).c_str()));
    std::string reason = c.reason;
    for (size_t at; (at = reason.find("%s")) != std::string::npos;) reason.replace(at, 2, site);
    std::string out, err;
    EXPECT_EQ(1, put({"-d", site, "KSK@broken-site"}, &out, &err));
    EXPECT_EQ("murkput: " + reason + "\n", err);
    EXPECT_EQ("", out);
  }
  EXPECT_EQ("DataNotFound\n", mwp_get(node_.port, "KSK@broken-site").reply);
}

// On a terminal, -s and -d draw a bar of the bytes put, with the rate and
// the time left, and end it with the time taken; a note comes on a line of
// its own, never inside the bar. Through a pipe (the other tests) nothing of
// it shows.
TEST_F(Murkput, ATerminalShowsAProgressBar) {
  start_node();
  const std::string port = std::to_string(node_.port);
  std::string terminal;
  ASSERT_EQ(0, run_murkput_on_terminal({"-n", "127.0.0.1", "-p", port, "-s", "KSK@bar.bin",
                                        input("bar.bin", random_bytes(600000, 5))},
                                       &terminal))
      << terminal;
  EXPECT_EQ(0u, last_drawing(terminal).rfind(
                    "murkput: [########################] 585.9 of 585.9 KiB, ", 0))
      << terminal;
  EXPECT_NE(std::string::npos, last_drawing(terminal).find("/s, took 0:0")) << terminal;

  const std::string site = dir_.file("barsite");
  ASSERT_EQ(0, ::mkdir(site.c_str(), 0755));
  murk_test::write_file(site + "/index.html", std::string(3000, 'x'));
  murk_test::write_file(site + "/data.unknownext", "?");
  terminal.clear();
  ASSERT_EQ(0, run_murkput_on_terminal({"-n", "127.0.0.1", "-p", port, "-d", site, "KSK@barsite"},
                                       &terminal))
      << terminal;
  EXPECT_EQ(0u, terminal.rfind("murkput: no MIME type known for '" + site + "/data.unknownext'", 0))
      << terminal;
  EXPECT_EQ(0u, last_drawing(terminal).rfind(
                    "murkput: [########################] 2.9 of 2.9 KiB, ", 0))
      << terminal;
}

TEST_F(Murkput, FailuresExitOneWithOneLineOnStandardError) {
  struct Case {
    const char* name;
    std::vector<std::string> node_options;  // empty name below: no node
    bool node;
    std::vector<std::string> args;
    std::string reason;  // expected within the one line
  };
  const std::string file = input("three.bin", random_bytes(600000, 9));
  const Case cases[] = {
      {"node down",
       {},
       false,
       {"KSK@x", file},
       "no node answered at 127.0.0.1:"},
      {"missing file",
       {},
       true,
       {"KSK@x", dir_.file("missing")},
       "cannot open file '" + dir_.file("missing") + "'"},
      {"missing metadata",
       {},
       true,
       {"-m", dir_.file("nometa"), "KSK@x", file},
       "cannot open metadata file"},
      {"split of a missing file",
       {},
       true,
       {"-s", "KSK@x", dir_.file("missing")},
       "cannot open file"},
      {"split of a folder",
       {},
       true,
       {"-s", "KSK@x", dir_.path()},
       "is not a regular file"},
      {"refused put",
       {"--fail-put", "1"},
       true,
       {"KSK@x", file},
       "insert of KSK@x failed: the node answered Failed"},
      {"refused chunk",
       {"--fail-put", "2"},
       true,
       {"-s", "KSK@x", file},
       "split insert of '" + file + "' at KSK@x failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before node, so each case's node stops before its folder goes. A fresh store per
    // case also keeps KSK@x from being left over from an earlier one.
    TempDir node_dir;
    murk_test::RunningNode node;
    int port = murk_test::free_port();
    // The missing-file cases need a running node too: murkput contacts the node before it opens
    // its input, and would otherwise report that no node answered.
    if (c.node) {
      node = murk_test::start_murknode(node_dir, c.node_options);
      ASSERT_TRUE(node.process != nullptr);
      port = node.port;
    }
    std::vector<std::string> args = {"-n", "127.0.0.1", "-p",
                                     std::to_string(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(1, run_murkput(args, &out, &err));
    EXPECT_EQ(1u, count_lines(err)) << err;
    EXPECT_EQ(0u, err.rfind("murkput: ", 0)) << err;
    EXPECT_NE(std::string::npos, err.find(c.reason)) << err;
    // A failed run must not end its output with something a script could take for a key.
    EXPECT_EQ(std::string::npos, last_line(out).find("@")) << out;
    if (c.node) {
      // Nothing may be stored at KEY after a failure. For the refused chunk this means that no
      // manifest was left pointing at an incomplete set of blocks.
      EXPECT_EQ("DataNotFound\n", mwp_get(node.port, "KSK@x").reply);
    }
  }
}

TEST(MurkputArguments, BadArgumentsExitTwoWithTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-p"},
      {"-p", "x", "KSK@a"},
      {"-p", "70000", "KSK@a"},
      {"-htl", "-1", "KSK@a"},
      {"-v", "9", "KSK@a"},
      {"-n", "", "KSK@a"},
      {"-x", "KSK@a"},
      {"-s", "KSK@a"},
      {"KSK@a", "file", "extra"},
      {"-s", "-m", "meta", "KSK@a", "file"},
      {"-r", "-m", "meta", "KSK@a", "file"},
      {"-r", "-s", "KSK@a", "file"},
      {"-d"},
      {"-d", "folder", "KSK@a", "file"},
      {"-d", "folder", "-s", "KSK@a"},
      {"KSK@a\nMetadataLength=0"},
      {"--type"},
      {"--type", "md", "KSK@a", "file"},
      {"--type", "=text/markdown", "KSK@a", "file"},
      {"--type", "md=markdown", "KSK@a", "file"},
      {"--type", "a/b=text/plain", "KSK@a", "file"},
      {"--type", "md=text/markdown\nInfo.Format=text/html", "KSK@a", "file"},
      {"--edition", "KSK@a", "file"},
      {"-d", "folder", "--increment", "60", "KSK@a"},
      {"-d", "folder", "--at", "60", "KSK@a"},
      {"-d", "folder", "--edition", "--increment", "0", "KSK@a"},
      {"-d", "folder", "--edition", "--increment", "2147483648", "KSK@a"},
      {"-d", "folder", "--edition", "--at", "tomorrow", "KSK@a"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string joined;
    for (const std::string& arg : args) joined += arg + " ";
    SCOPED_TRACE(joined);
    std::string out, err;
    EXPECT_EQ(2, run_murkput(args, &out, &err));
    EXPECT_NE(std::string::npos, err.find("usage: murkput [-n nodeAddr]"))
        << err;
    EXPECT_EQ("", out);
  }
  std::string out, err;
  EXPECT_EQ(0, run_murkput({"-h"}, &out, &err));
  EXPECT_EQ(0u, out.rfind("usage: murkput [-n nodeAddr] [-p nodePort] [-htl N] [-v level] "
                          "[--type EXT=MIME]\n"
                          "               [-m metafile | -r | -s] KEY [FILE]\n"
                          "       murkput [-n nodeAddr] [-p nodePort] [-htl N] [-v level] "
                          "[--type EXT=MIME]\n"
                          "               -d FOLDER [--edition [--increment SECONDS] [--at TIME]] "
                          "KEY\n",
                          0));
}

}  // namespace
