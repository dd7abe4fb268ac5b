// Test support: temporary folders and captured child processes.
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace murk_test {

// Runs child programs for tests and keeps their output readable while they run. Process::start
// points the child's streams at files in a TempDir that the Process owns, so output, errors and
// wait_for_output simply reread those files, and the child cannot stall on a full pipe. wait reaps
// the child and stores its status; signal, stop and the destructor check that status first, so a
// pid already reaped is not signalled.
std::string build_dir() { return MURK_BUILD_DIR; }
std::string source_dir() { return MURK_SOURCE_DIR; }

TempDir::TempDir() {
  char pattern[] = "/tmp/murktest-XXXXXX";
  // mkdtemp writes the chosen name over the Xs, so pattern has to be a writable array and is
  // copied only afterwards.
  if (mkdtemp(pattern) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failed removal here instead of throwing, which in a
  // destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void copy_file(const std::string& from, const std::string& to) {
  // The copy replaces the target by a rename: a program copied there before
  // may still be running, or be held by the kernel a moment after its end,
  // and writing over it would fail with "Text file busy".
  const std::string part = to + ".part";
  std::filesystem::copy_file(from, part,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(part, to);
}

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv,
                                        const std::string& cwd) {
  // make_unique cannot reach the private constructor.
  std::unique_ptr<Process> process(new Process());
  process->logs_ = std::make_unique<TempDir>();
  process->name_ = argv.empty() ? "" : argv[0];
  const std::string out_path = process->logs_->file("stdout");
  const std::string err_path = process->logs_->file("stderr");

  std::vector<char*> args;
  // The list is built before the fork, because the child of a program with several threads should
  // not allocate memory before exec. The pointers borrow from argv, which outlives their use.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // In a group of its own the child does not get a Ctrl-C typed at the test's terminal.
    setpgid(0, 0);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The program gets the three streams and nothing else of the test's.
    if (close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < 65536; ++fd) close(fd);
    }
    // A failure from here on shows only as exit status 126 or 127, since start has already
    // returned a Process to the caller. _exit skips the exit handlers and stdio buffers inherited
    // from the test. A relative argv[0] is resolved against cwd.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  process->pid_ = pid;
  return process;
}

Process::~Process() {
  // Runs before the members are destroyed, so the log folder is still there while the child shuts
  // down.
  if (pid_ > 0 && status_ < 0) stop();
}

static int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // A child ended by SIGKILL (9) gives 137, one ended by SIGTERM (15) gives 143.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

int Process::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls must answer from the stored status.
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(raw);
      return status_;
    }
    if (r < 0 && errno != EINTR) return -1;
    // Checked after waitpid, so even a zero timeout looks once; running relies on that.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

bool Process::running() { return wait(0ms) < 0; }

void Process::signal(int sig) {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

int Process::stop() {
  if (status_ >= 0) return status_;
  signal(SIGTERM);
  if (wait(5000ms) >= 0) return status_;
  signal(SIGKILL);
  // Each wait has its own five seconds, so stop can take about ten, and it returns -1 if the child
  // has still not been reaped.
  return wait(5000ms);
}

std::string Process::output() const { return read_file(logs_->file("stdout")); }
std::string Process::errors() const { return read_file(logs_->file("stderr")); }

bool Process::wait_for_output(std::string_view text,
                              std::chrono::milliseconds timeout,
                              bool errors_too) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searching the whole file each time also finds text that the child wrote in several pieces.
    if (output().find(text) != std::string::npos) return true;
    if (errors_too && errors().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string Process::describe() const {
  return "--- " + name_ + " stdout ---\n" + output() + "--- " + name_ +
         " stderr ---\n" + errors() + "--- end ---\n";
}

}  // namespace murk_test
