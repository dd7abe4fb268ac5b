// murkput: inserts a file's bytes (or none) with optional metadata text at a
// key of a node, or a file as a split file (CHK chunks and a manifest), and
// prints the key the node returned as the last line of standard output.
// Talking to the node is the node client library's; this is the command line.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread.h"
#include "base/wake_signal.h"
#include "nodelib/mwp.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr char default_node_host[] = "localhost";
constexpr int default_node_port = 8481;
constexpr int default_hops_to_live = 10;
constexpr int default_verbosity = 1;
constexpr int split_chunk_bytes = 262144;
constexpr int max_verbosity = 4;
constexpr std::string_view scheme_prefix = "murkway:";

constexpr int progress_interval_ms = 200;

constexpr char usage_text[] =
    "usage: murkput [-n nodeAddr] [-p nodePort] [-htl N] [-v level] "
    "[-m metafile] [-s] KEY [FILE]\n"
    "Inserts FILE's bytes (none without FILE) with the metadata text of\n"
    "metafile at KEY and prints the key the node returned as the last line\n"
    "of standard output.\n"
    "  -n nodeAddr  the node's host (default localhost)\n"
    "  -p nodePort  the node's MWP port (default 8481)\n"
    "  -htl N       hops-to-live (default 10)\n"
    "  -v level     verbosity: 0 silent, 1 critical, 2 normal, 3 verbose\n"
    "               (default 1)\n"
    "  -m metafile  metadata text to store with the data\n"
    "  -s           insert FILE as a split file: chunks of 262144 bytes as\n"
    "               CHK@ keys, then their manifest at KEY\n";

struct Options {
  std::string host = default_node_host;
  int port = default_node_port;
  int hopsToLive = default_hops_to_live;
  int verbosity = default_verbosity;
  std::optional<std::string> metaFile;
  bool split = false;
  std::string key;
  std::optional<std::string> file;
};

[[gnu::format(printf, 1, 2)]] void fail_line(const char* format, ...) {
  std::string line = "murkput: ";
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int usage_error(const char* reason) {
  fail_line("%s", reason);
  std::fputs(usage_text, stderr);
  return exit_usage;
}

std::string errno_text(int err) {
  char text[256];
  return strerror_r(err, text, sizeof text);
}

// A whole decimal number in [low, high].
std::optional<int> parse_number(const char* text, int low, int high) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

// Parses the command line; returns the exit status to end with, or none.
std::optional<int> parse_options(int argc, char** argv, Options* options) {
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    std::optional<int> number;
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage_text, stdout);
      return exit_ok;
    } else if (arg == "-s") {
      options->split = true;
    } else if (arg == "-n" || arg == "-m") {
      if (value == nullptr || *value == '\0') {
        return usage_error("option needs a value");
      }
      if (arg == "-n") {
        options->host = value;
      } else {
        options->metaFile = value;
      }
      ++i;
    } else if (arg == "-p") {
      if (!(number = parse_number(value, 1, 65535))) {
        return usage_error("-p needs a port from 1 to 65535");
      }
      options->port = *number;
      ++i;
    } else if (arg == "-htl") {
      if (!(number = parse_number(value, 0, INT_MAX))) {
        return usage_error("-htl needs a number of 0 or more");
      }
      options->hopsToLive = *number;
      ++i;
    } else if (arg == "-v") {
      if (!(number = parse_number(value, 0, max_verbosity))) {
        return usage_error("-v needs a level from 0 to 4");
      }
      options->verbosity = *number;
      ++i;
    } else if (arg.size() > 1 && arg[0] == '-') {
      fail_line("unknown option '%s'", argv[i]);
      std::fputs(usage_text, stderr);
      return exit_usage;
    } else if (positional == 0) {
      options->key = argv[i];
      ++positional;
    } else if (positional == 1) {
      options->file = argv[i];
      ++positional;
    } else {
      return usage_error("too many arguments");
    }
  }
  if (positional == 0 || options->key.empty()) return usage_error("no KEY");
  if (options->key.find('\n') != std::string::npos) {
    return usage_error("KEY holds a line feed");
  }
  if (options->split && !options->file) return usage_error("-s needs a FILE");
  if (options->split && options->metaFile) {
    return usage_error(
        "-m cannot be used with -s: the manifest is the metadata");
  }
  return std::nullopt;
}

// Reads a whole file; none (with the reason on stderr) when it cannot.
std::optional<std::string> read_whole_file(const std::string& path,
                                           const char* what) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    fail_line("cannot open %s '%s': %s", what, path.c_str(),
              errno_text(err).c_str());
    return std::nullopt;
  }
  std::string content;
  std::string piece(65536, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      fail_line("cannot read %s '%s': %s", what, path.c_str(),
                errno_text(err).c_str());
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    if (content.size() + static_cast<size_t>(got) >
        static_cast<size_t>(INT_MAX)) {
      fail_line("%s '%s' is too large for one key (use -s)", what,
                path.c_str());
      ::close(fd);
      return std::nullopt;
    }
    content.append(piece.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  return content;
}

// The split insert reads the file itself; this finds the reasons it would
// only log, so that the one line on stderr can name them.
bool check_split_file(const std::string& path, long long* size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    fail_line("cannot open file '%s': %s", path.c_str(),
              errno_text(err).c_str());
    return false;
  }
  struct stat status;
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  ::close(fd);
  if (!regular) {
    fail_line("'%s' is not a regular file", path.c_str());
    return false;
  }
  *size = status.st_size;
  return true;
}

// Shows "inserted of total" chunks on a terminal, in place, until stopped.
class Progress {
 public:
  Progress(const mwp::NodeHandle* handle, int total) : handle_(handle), total_(total) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool start() {
    started_ = base::start_joinable_thread(&Progress::run, this, &thread_) == 0;
    return started_;
  }
  // Ends the display with the final count and a line end.
  void stop() {
    if (!started_) return;
    stopping_.store(true);
    wake_.signal();
    pthread_join(thread_, nullptr);
    show();
    std::fputc('\n', stderr);
  }

 private:
  static void* run(void* self) {
    static_cast<Progress*>(self)->loop();
    return nullptr;
  }
  void loop() {
    for (;;) {
      const uint64_t seen = wake_.seen();
      if (stopping_.load()) return;
      show();
      wake_.wait(seen, std::chrono::milliseconds(progress_interval_ms));
    }
  }
  void show() const {
    std::fprintf(stderr, "\rmurkput: %d of %d chunks inserted",
                 mwp::mwpSplitProgress(handle_), total_);
  }

  const mwp::NodeHandle* handle_;
  const int total_;
  pthread_t thread_{};
  bool started_ = false;
  base::wake_signal wake_;  // signalled by stop()
  std::atomic<bool> stopping_{false};  // written by stop(), read by the thread
};

int put_plain(const Options& options, const std::string& key,
              mwp::NodeHandle* handle) {
  std::optional<std::string> metadata;
  if (options.metaFile) {
    metadata = read_whole_file(*options.metaFile, "metadata file");
    if (!metadata) return exit_failed;
    // The metadata goes out as a text: a zero byte would cut it short.
    if (metadata->find('\0') != std::string::npos) {
      fail_line("metadata file '%s' holds a zero byte",
                options.metaFile->c_str());
      return exit_failed;
    }
  }
  std::string data;
  if (options.file) {
    std::optional<std::string> content = read_whole_file(*options.file, "file");
    if (!content) return exit_failed;
    data = std::move(*content);
  }
  if (metadata &&
      data.size() > static_cast<size_t>(INT_MAX) - metadata->size()) {
    fail_line("'%s' with its metadata is too large for one key (use -s)",
              options.file->c_str());
    return exit_failed;
  }
  handle->lastReply = 0;
  if (mwp::mwpPutKeyFromMem(handle, key.c_str(), data.data(),
                            metadata ? metadata->c_str() : nullptr,
                            static_cast<int>(data.size())) != 0) {
    if (handle->lastReply == 0) {
      fail_line("insert of %s failed: no answer from the node at %s:%d",
                key.c_str(), options.host.c_str(), options.port);
    } else if (!handle->reason.empty()) {
      fail_line("insert of %s failed: the node answered %s: %s", key.c_str(),
                mwp::mwpReplyName(handle->lastReply), handle->reason.c_str());
    } else {
      fail_line("insert of %s failed: the node answered %s", key.c_str(),
                mwp::mwpReplyName(handle->lastReply));
    }
    return exit_failed;
  }
  return exit_ok;
}

int put_split(const Options& options, const std::string& key,
              mwp::NodeHandle* handle) {
  long long size = 0;
  if (!check_split_file(*options.file, &size)) return exit_failed;
  const int chunk = mwp::mwpSetSplitChunkSize(split_chunk_bytes);
  const long long total = (size + chunk - 1) / chunk;
  Progress progress(handle, static_cast<int>(total));
  if (isatty(STDERR_FILENO) == 1) progress.start();
  handle->lastReply = 0;
  const int result =
      mwp::mwpInsSplitFile(handle, key.c_str(), options.file->c_str());
  progress.stop();
  if (result != 0) {
    if (handle->lastReply != 0) {
      fail_line(
          "split insert of '%s' at %s failed: the node answered %s to "
          "the manifest%s%s",
          options.file->c_str(), key.c_str(),
          mwp::mwpReplyName(handle->lastReply),
          handle->reason.empty() ? "" : ": ", handle->reason.c_str());
    } else {
      fail_line(
          "split insert of '%s' at %s failed: a chunk or the manifest "
          "could not be inserted",
          options.file->c_str(), key.c_str());
    }
    return exit_failed;
  }
  return exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (std::optional<int> status = parse_options(argc, argv, &options)) {
    return *status;
  }
  mwp::mwpSetVerbosity(options.verbosity);

  std::string key = options.key;
  if (key.compare(0, scheme_prefix.size(), scheme_prefix) == 0) {
    key.erase(0, scheme_prefix.size());
  }

  if (mwp::mwpStartup(options.host.c_str(), options.port, options.hopsToLive, 0,
                      0) != 0) {
    fail_line("no node answered at %s:%d", options.host.c_str(), options.port);
    return exit_failed;
  }
  mwp::NodeHandle handle;
  mwp::mwpInitHandle(&handle);
  const int status = options.split ? put_split(options, key, &handle)
                                   : put_plain(options, key, &handle);
  const std::string uri = handle.replyUri;
  const bool collision = handle.lastReply == mwp::mwpReplyKeyCollision;
  mwp::mwpDestroyHandle(&handle);
  if (status != exit_ok) return status;
  if (uri.empty()) {
    fail_line("the node named no key for %s", key.c_str());
    return exit_failed;
  }
  if (collision) {
    fail_line("%s was already in the node (KeyCollision)", key.c_str());
  }
  // The library's log lines went to standard output before this one.
  std::fflush(stdout);
  if (std::printf("%s\n", uri.c_str()) < 0 || std::fflush(stdout) != 0) {
    fail_line("cannot write the key to standard output");
    return exit_failed;
  }
  return exit_ok;
}
