// Test support: temporary folders, files, and child processes whose output is
// captured to files, started and stopped by pid.
#ifndef MURK_TESTS_SUPPORT_PROCESS_H
#define MURK_TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace murk_test {

using namespace std::chrono_literals;

// The build tree (where murkgate, murknode and murkput are) and the sources.
std::string build_dir();
std::string source_dir();

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

void write_file(const std::string& path, std::string_view content);
std::string read_file(const std::string& path);
// Copies a file, keeping its permission bits (for copies of the programs);
// the target is replaced whole, even while a copy there still runs.
void copy_file(const std::string& from, const std::string& to);

// A child process with standard output and error captured to files in a
// folder of its own. The destructor stops it (SIGTERM, then SIGKILL).
class Process {
 public:
  // argv[0] is the program's path. cwd empty: the test's own.
  static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                        const std::string& cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status (or 128 + signal) once ended; -1 when still running after
  // the timeout.
  int wait(std::chrono::milliseconds timeout);
  bool running();
  // SIGTERM, up to 5 s for the end, then SIGKILL. Returns the status.
  int stop();
  void signal(int sig);

  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far
  // Waits until standard output (or error, with errors_too) contains text.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout,
                       bool errors_too = false) const;
  // Both streams, labelled, for failure messages.
  std::string describe() const;

 private:
  Process() = default;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string name_;
  std::unique_ptr<TempDir> logs_;
};

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_PROCESS_H
