// murkput: inserts a file's bytes (or none) at a key of a node, with metadata
// naming the file's MIME type or with a metadata file; a file as a split file
// (CHK chunks and a manifest); or a folder as a site (a CHK per file and a
// manifest naming each by its path). It prints the key the node returned as
// the last line of standard output. Talking to the node is the node client
// library's; this is the command line, the MIME types and the site manifest.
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
#include <ctime>
#include <memory>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "nodelib/mwp.h"
#include "tools/put_progress.h"
#include "tools/put_types.h"
#include "tools/site_files.h"

namespace {

// Turns a command line into one insert through the node client library and reports the result by
// exit status, a line on standard error and the returned key on standard output. main() parses the
// options, connects, and passes one NodeHandle to put_plain() or put_split(). Both leave the
// node's reply in that handle, from which main() takes the key to print. A status of 2 means bad
// arguments, found before the node is contacted, and 1 a failure after that. During a split insert
// on a terminal, a second thread shows the chunk count that the library keeps in the handle.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr char default_node_host[] = "localhost";
constexpr int default_node_port = 8481;
constexpr int default_hops_to_live = 10;
// The library's log level when -v is not given: errors only, so that its
// line per inserted chunk stays out of the way of murkput's own progress.
constexpr int quiet_library_verbosity = 0;
constexpr int split_chunk_bytes = 262144;
constexpr int max_verbosity = 4;
constexpr std::string_view scheme_prefix = "murkway:";


constexpr char usage_text[] =
    "usage: murkput [-n nodeAddr] [-p nodePort] [-htl N] [-v level] [--type EXT=MIME]\n"
    "               [-m metafile | -r | -s] KEY [FILE]\n"
    "       murkput [-n nodeAddr] [-p nodePort] [-htl N] [-v level] [--type EXT=MIME]\n"
    "               -d FOLDER [--edition [--increment SECONDS] [--at TIME]] KEY\n"
    "Inserts FILE's bytes (none without FILE) at KEY with metadata naming\n"
    "the MIME type of FILE's extension (else KEY's), and prints the key the\n"
    "node returned as the last line of standard output.\n"
    "  -n nodeAddr  the node's host (default localhost)\n"
    "  -p nodePort  the node's MWP port (default 8481)\n"
    "  -htl N       hops-to-live (default 10)\n"
    "  -v level     the node library's messages: 0 errors, 1 critical (a\n"
    "               line per inserted key), 2 normal, 3 verbose (default:\n"
    "               errors only, and murkput's own progress on a terminal)\n"
    "  -m metafile  store the metadata text of metafile instead\n"
    "  -r           store no metadata at all\n"
    "  -s           insert FILE as a split file: chunks of 262144 bytes as\n"
    "               CHK@ keys, then their manifest at KEY\n"
    "  -d FOLDER    insert every file of FOLDER as a CHK@ with its MIME type,\n"
    "               then a site manifest at KEY naming each by its path in\n"
    "               FOLDER (index.html is the default document); open the\n"
    "               site as http://murk/KEY//; symbolic links are followed\n"
    "  --edition    put FOLDER as the edition of now of a site that changes:\n"
    "               at the key the date-based redirect at KEY names for now,\n"
    "               and that redirect at KEY the first time; readers open\n"
    "               http://murk/KEY// and get the edition of their day\n"
    "  --increment SECONDS  a new edition every SECONDS (default 86400)\n"
    "  --at TIME    the edition of TIME (seconds since 1970) instead of now\n"
    "  --type EXT=MIME  store MIME for files ending in .EXT (before the\n"
    "               tables: the node library's, /etc/mime.types, murkput's)\n";

struct Options {
  std::string host = default_node_host;
  int port = default_node_port;
  int hopsToLive = default_hops_to_live;
  std::optional<int> verbosity;  // -v; none: the library logs errors only
  std::optional<std::string> metaFile;
  bool raw = false;  // -r: no metadata
  bool split = false;
  std::optional<std::string> folder;  // -d
  bool edition = false;                 // --edition
  std::optional<long long> increment;   // --increment SECONDS
  std::optional<long long> at;          // --at TIME: "now" for the edition
  std::string key;
  std::optional<std::string> file;
  // The user's --type rows, then the library's, the system's and our own.
  murkput::type_table types;
};

[[gnu::format(printf, 1, 2)]] void fail_line(const char* format, ...) {
  std::string line = "murkput: ";
  va_list args;
  va_start(args, format);
  line += base::vformat_text(format, args);
  va_end(args);
  line += '\n';
  murkput::write_error_line(line);
}

// Returns the exit status so that parse_options() can report and leave in a single statement.
int usage_error(const char* reason) {
  fail_line("%s", reason);
  std::fputs(usage_text, stderr);
  return exit_usage;
}

// Uses the GNU strerror_r, which returns a pointer that may be to a fixed string and not to the
// buffer; the result therefore comes from the return value and not from text.
std::string errno_text(int err) {
  char text[256];
  return strerror_r(err, text, sizeof text);
}

// A whole decimal number in [low, high].
std::optional<int> parse_number(const char* text, int low, int high) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be mistaken for a bad number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The end check refuses trailing characters, as in "80x", and text with no digits, as in "x",
  // where end stays at the start. The range is tested while the value is still a long, so the cast
  // below cannot change it.
  if (errno != 0 || *end != '\0' || value < low || value > high) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

// A whole decimal number in [low, high], in a long long.
std::optional<long long> parse_long(const char* text, long long low, long long high) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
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
    } else if (arg == "-r") {
      options->raw = true;
    } else if (arg == "-n" || arg == "-m" || arg == "-d") {
      if (value == nullptr || *value == '\0') {
        return usage_error("option needs a value");
      }
      if (arg == "-n") {
        options->host = value;
      } else if (arg == "-m") {
        options->metaFile = value;
      } else {
        options->folder = value;
      }
      ++i;
    } else if (arg == "--edition") {
      options->edition = true;
    } else if (arg == "--increment" || arg == "--at") {
      // The redirect's increment is read back as an int.
      const std::optional<long long> seconds =
          arg == "--increment" ? parse_long(value, 1, INT_MAX) : parse_long(value, 0, LLONG_MAX / 2);
      if (!seconds) {
        return usage_error(arg == "--increment" ? "--increment needs a number of seconds from 1"
                                                : "--at needs a time in seconds since 1970");
      }
      (arg == "--increment" ? options->increment : options->at) = *seconds;
      ++i;
    } else if (arg == "--type") {
      std::string error;
      if (value == nullptr) return usage_error("--type needs EXT=MIME");
      if (!options->types.add_user_row(value, &error)) return usage_error(error.c_str());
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
  if (options->raw && (options->metaFile || options->split)) {
    return usage_error("-r cannot be used with -m or -s");
  }
  if (options->folder &&
      (options->file || options->split || options->metaFile || options->raw)) {
    return usage_error("-d takes KEY only: no FILE, -m, -r or -s");
  }
  if (options->edition && !options->folder) return usage_error("--edition needs -d FOLDER");
  if ((options->increment || options->at) && !options->edition) {
    return usage_error("--increment and --at go with --edition");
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
    // Saved at once, since later calls may change errno before the message is built.
    const int err = errno;
    fail_line("cannot open %s '%s': %s", what, path.c_str(),
              errno_text(err).c_str());
    return std::nullopt;
  }
  std::string content;
  std::string piece(65536, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    // A signal interrupted the read before any bytes arrived; the same piece is simply read again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      fail_line("cannot read %s '%s': %s", what, path.c_str(),
                errno_text(err).c_str());
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    // The library takes the data length as an int. Testing before the append keeps content at
    // INT_MAX bytes or fewer, which the size sum in put_plain() also builds on.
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
  // Opening a folder for reading succeeds, so the type has to be checked separately. A failing
  // fstat gives the same message, and *size is set only on success.
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  ::close(fd);
  if (!regular) {
    fail_line("'%s' is not a regular file", path.c_str());
    return false;
  }
  *size = status.st_size;
  return true;
}

// The last part of a path or key, after its last "/".
std::string_view last_part(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool has_extension(std::string_view name) {
  return last_part(name).find('.') != std::string_view::npos;
}

std::string type_metadata(const std::string& type) {
  return "Version\nRevision=1\nEndPart\nDocument\nInfo.Format=" + type + "\nEnd\n";
}

void no_type_note(const std::string& name) {
  fail_line("no MIME type known for '%s': stored without one (give one with --type EXT=MIME)",
            name.c_str());
}

// The line for an insert that failed: what was inserted ("KSK@x", "the
// manifest at KSK@x") and why, as the handle's last reply tells it (none:
// the node never answered).
void put_failure_line(const Options& options, const std::string& what,
                      const mwp::NodeHandle& handle) {
  if (handle.lastReply == mwp::mwpReplyNone) {
    fail_line("insert of %s failed: no answer from the node at %s:%d", what.c_str(),
              options.host.c_str(), options.port);
  } else {
    fail_line("insert of %s failed: the node answered %s%s%s", what.c_str(),
              mwp::mwpReplyName(handle.lastReply), handle.reason.empty() ? "" : ": ",
              handle.reason.c_str());
  }
}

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
    // Typed by default: a key once put cannot be corrected, so an untyped
    // page would stay untyped.
    if (!metadata && !options.raw) {
      const std::string& named =
          has_extension(*options.file) || !has_extension(key) ? *options.file
                                                              : key;
      if (const std::optional<std::string> type = options.types.type_of(named)) {
        metadata = type_metadata(*type);
      } else {
        no_type_note(named);
      }
    }
  }
  if (metadata &&
      data.size() > static_cast<size_t>(INT_MAX) - metadata->size()) {
    fail_line("'%s' with its metadata is too large for one key (use -s)",
              options.file->c_str());
    return exit_failed;
  }
  if (mwp::mwpPutKeyFromMem(handle, key.c_str(), data.data(),
                            metadata ? metadata->c_str() : nullptr,
                            static_cast<int>(data.size())) != 0) {
    put_failure_line(options, key, *handle);
    return exit_failed;
  }
  return exit_ok;
}

int put_split(const Options& options, const std::string& key,
              mwp::NodeHandle* handle) {
  long long size = 0;
  if (!check_split_file(*options.file, &size)) return exit_failed;
  const int chunk = mwp::mwpSetSplitChunkSize(split_chunk_bytes);
  const uint64_t total = static_cast<uint64_t>(size);
  // The chunks are counted as they are done; only the last one is short.
  murkput::progress_bar progress(total, [handle, chunk, total] {
    return std::min(total, static_cast<uint64_t>(mwp::mwpSplitProgress(handle)) *
                               static_cast<uint64_t>(chunk));
  });
  // The key's extension first, as the library chooses, then the file's.
  std::optional<std::string> type = options.types.type_of(key);
  if (!type || !has_extension(key)) {
    if (std::optional<std::string> by_file = options.types.type_of(*options.file)) type = by_file;
  }
  if (!type) no_type_note(*options.file);
  if (isatty(STDERR_FILENO) == 1) progress.start();
  const int result = mwp::mwpInsSplitFileAs(handle, key.c_str(), options.file->c_str(),
                                            type ? type->c_str() : nullptr);
  progress.stop();
  if (result != 0) {
    if (handle->lastReply != mwp::mwpReplyNone) {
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

// Puts bytes with metadata (or none) at key on a handle of its own; returns
// the key the node named, or none after a line on stderr.
std::optional<std::string> put_one(const Options& options, const std::string& key,
                                   const std::string& data,
                                   const std::optional<std::string>& metadata) {
  const mwp::MwpHandle handle = mwp::mwpCreateHandle();
  std::optional<std::string> uri;
  if (mwp::mwpPutKeyFromMem(handle.get(), key.c_str(), data.data(),
                            metadata ? metadata->c_str() : nullptr,
                            static_cast<int>(data.size())) == 0 &&
      !handle->replyUri.empty()) {
    uri = handle->replyUri;
  } else {
    put_failure_line(options, key, *handle);
  }
  return uri;
}

// Inserts every file of the folder as a CHK with its type, then the site
// manifest at key on handle: a document per file, named by its path, and
// index.html again as the default (unnamed) document.
int put_folder(const Options& options, const std::string& key,
               mwp::NodeHandle* handle) {
  std::vector<std::string> notes;
  std::string error;
  const std::optional<std::vector<murkput::site_file>> files =
      murkput::list_site_files(*options.folder, &notes, &error);
  for (const std::string& note : notes) fail_line("%s", note.c_str());
  if (!files) {
    fail_line("%s", error.c_str());
    return exit_failed;
  }
  if (files->empty()) {
    fail_line("no files in folder '%s'", options.folder->c_str());
    return exit_failed;
  }
  // The types first, so that their notes come before the bar.
  std::vector<std::optional<std::string>> types;
  uint64_t total = 0;
  for (const murkput::site_file& file : *files) {
    types.push_back(options.types.type_of(file.name));
    if (!types.back()) no_type_note(file.path);
    total += file.size;
  }
  std::atomic<uint64_t> done{0};
  murkput::progress_bar progress(total, [&done] { return done.load(); });
  if (isatty(STDERR_FILENO) == 1) progress.start();
  std::string manifest = "Version\nRevision=1\n";
  std::string default_document;
  for (size_t i = 0; i < files->size(); ++i) {
    const murkput::site_file& file = (*files)[i];
    const std::optional<std::string>& type = types[i];
    std::optional<std::string> data = read_whole_file(file.path, "file");
    if (!data) return exit_failed;
    std::optional<std::string> metadata;
    if (type) metadata = type_metadata(*type);
    const std::optional<std::string> chk = put_one(options, "CHK@", *data, metadata);
    if (!chk) return exit_failed;
    std::string fields;
    if (type) fields += "Info.Format=" + *type + "\n";
    fields += "Redirect.Target=" + *chk + "\n";
    manifest += "EndPart\nDocument\nName=" + file.name + "\n" + fields;
    if (file.name == "index.html") default_document = fields;
    done.fetch_add(data->size());
  }
  progress.stop();
  if (!default_document.empty()) {
    manifest += "EndPart\nDocument\n" + default_document;
  }
  manifest += "End\n";

  if (mwp::mwpPutKeyFromMem(handle, key.c_str(), "", manifest.c_str(), 0) != 0) {
    put_failure_line(options, "the manifest at " + key, *handle);
    return exit_failed;
  }
  return exit_ok;
}


// ---- Editions -----------------------------------------------------------------
//
// A site updated in editions lives behind a date-based redirect at KEY: the
// redirect names a new key for each period of its increment, and readers
// always open KEY. Each run inserts the folder at the key of the period that
// holds now, and the redirect itself the first time.

constexpr long long default_increment_s = 86400;

// What a key holds, for a publisher of editions.
enum class key_content { absent, date_redirect, other, unknown };

struct key_look {
  key_content content = key_content::unknown;
  mwp::MwpDateRedirect redirect;  // for date_redirect
  std::string why;                // for unknown
};

// Asks the node for key without following its metadata.
key_look look_at_key(const Options& options, const std::string& key) {
  const mwp::MwpHandle handle = mwp::mwpCreateHandle();
  handle->followRedirects = false;
  key_look look;
  if (mwp::mwpOpenKey(handle.get(), key.c_str(), mwp::mwpModeRead) == 0) {
    const mwp::DocumentRecord* document = handle->document;
    look.content = document != nullptr && document->kind == mwp::mwpDocDateRedirect &&
                           mwp::mwpReadDateRedirect(document, &look.redirect)
                       ? key_content::date_redirect
                       : key_content::other;
    mwp::mwpCloseKey(handle.get());
  } else if (handle->lastReply == mwp::mwpReplyDataNotFound ||
             handle->lastReply == mwp::mwpReplyRouteNotFound) {
    look.content = key_content::absent;
  } else if (handle->lastReply == mwp::mwpReplyNone) {
    look.why = "no answer from the node at " + options.host + ":" + std::to_string(options.port);
  } else {
    look.why = std::string("the node answered ") + mwp::mwpReplyName(handle->lastReply) +
               (handle->reason.empty() ? "" : ": ") + handle->reason;
  }
  return look;
}

// Inserts the date-based redirect at KEY when it is not there yet, then the
// folder as the edition of now at the key that redirect names for now.
// Nothing is inserted when that edition is in the node already. Prints the
// edition's key, then KEY last.
int put_edition(const Options& options, const std::string& key) {
  const auto uri = mwp::mwpParseUri(key);
  if (uri->partCount > 0 || uri->kind == mwp::KeyKind::CHK ||
      (uri->kind == mwp::KeyKind::SSK && uri->docName.empty())) {
    fail_line("editions need a KSK@name or SSK@key/name key, not '%s'", key.c_str());
    return exit_failed;
  }
  const long long increment = options.increment.value_or(default_increment_s);
  const key_look at_key = look_at_key(options, uri->canonical);
  mwp::MwpDateRedirect redirect{uri->canonical, 0, increment};
  switch (at_key.content) {
    case key_content::unknown:
      fail_line("cannot look at %s: %s", key.c_str(), at_key.why.c_str());
      return exit_failed;
    case key_content::other:
      fail_line("%s holds something other than a date-based redirect: editions need a key of "
                "their own",
                key.c_str());
      return exit_failed;
    case key_content::date_redirect:
      redirect = at_key.redirect;
      if (redirect.increment != increment) {
        fail_line("%s is a date-based redirect with an increment of %lld s, not %lld s: give "
                  "--increment %lld",
                  key.c_str(), redirect.increment, increment, redirect.increment);
        return exit_failed;
      }
      if (mwp::mwpEditionKey(redirect, 0).empty()) {
        fail_line("%s is a date-based redirect to '%s', which has no editions", key.c_str(),
                  redirect.target.c_str());
        return exit_failed;
      }
      break;
    case key_content::absent:
      break;
  }

  const long long now = options.at.value_or(static_cast<long long>(std::time(nullptr)));
  const long long start = mwp::mwpEditionStart(redirect, now);
  const std::string edition = mwp::mwpEditionKey(redirect, start);
  const std::string when = mwp::mwpUtcText(start);
  const auto exists = [&] {
    fail_line("the edition of %s is in the node already (%s): the next one can be inserted "
              "from %s",
              when.c_str(), edition.c_str(), mwp::mwpUtcText(start + redirect.increment).c_str());
    return exit_failed;
  };
  const key_look at_edition = look_at_key(options, edition);
  if (at_edition.content == key_content::unknown) {
    fail_line("cannot look at %s: %s", edition.c_str(), at_edition.why.c_str());
    return exit_failed;
  }
  if (at_edition.content != key_content::absent) return exists();

  // The redirect goes in first: when the folder then fails, the next run
  // finds the redirect and puts the edition.
  const mwp::MwpHandle handle = mwp::mwpCreateHandle();
  if (at_key.content == key_content::absent) {
    const std::string metadata = mwp::mwpDateRedirectMetadata(uri->canonical, increment);
    if (mwp::mwpPutKeyFromMem(handle.get(), uri->canonical.c_str(), "", metadata.c_str(), 0) !=
        0) {
      put_failure_line(options, "the date-based redirect at " + key, *handle);
      return exit_failed;
    }
    // Someone else's key may have come first: it must be a redirect like ours.
    if (handle->lastReply == mwp::mwpReplyKeyCollision) {
      const key_look again = look_at_key(options, uri->canonical);
      if (again.content != key_content::date_redirect || again.redirect.increment != increment ||
          mwp::mwpEditionKey(again.redirect, start) != edition) {
        fail_line("%s was inserted meanwhile and is not this date-based redirect", key.c_str());
        return exit_failed;
      }
    }
  }
  const int status = put_folder(options, edition, handle.get());
  if (status != exit_ok) return status;
  if (handle->lastReply == mwp::mwpReplyKeyCollision) return exists();
  const std::string edition_uri = handle->replyUri.empty() ? edition : handle->replyUri;
  std::fflush(stdout);
  if (std::printf("edition of %s: %s\n%s\n", when.c_str(), edition_uri.c_str(),
                  uri->canonical.c_str()) < 0 ||
      std::fflush(stdout) != 0) {
    fail_line("cannot write the key to standard output");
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
  mwp::mwpSetVerbosity(options.verbosity.value_or(quiet_library_verbosity));
  options.types.read_system_table(murkput::system_types_path);

  std::string key = options.key;
  if (key.compare(0, scheme_prefix.size(), scheme_prefix) == 0) {
    key.erase(0, scheme_prefix.size());
  }

  if (mwp::mwpStartup(options.host.c_str(), options.port, options.hopsToLive, 0,
                      0) != 0) {
    fail_line("no node answered at %s:%d", options.host.c_str(), options.port);
    return exit_failed;
  }
  if (options.edition) return put_edition(options, key);
  const mwp::MwpHandle handle = mwp::mwpCreateHandle();
  const int status = options.folder  ? put_folder(options, key, handle.get())
                     : options.split ? put_split(options, key, handle.get())
                                     : put_plain(options, key, handle.get());
  const std::string uri = handle->replyUri;
  const bool collision = handle->lastReply == mwp::mwpReplyKeyCollision;
  if (status != exit_ok) return status;
  if (uri.empty()) {
    fail_line("the node named no key for %s", key.c_str());
    return exit_failed;
  }
  if (collision && key.compare(0, 4, "CHK@") == 0) {
    fail_line("%s was already in the node (KeyCollision)", key.c_str());
  } else if (collision) {
    fail_line("%s was already in the node (KeyCollision) and keeps what was first inserted "
              "there; to publish a site that changes, insert editions: murkput -d FOLDER "
              "--edition KEY",
              key.c_str());
  }
  // The library's log lines went to standard output before this one.
  std::fflush(stdout);
  if (std::printf("%s\n", uri.c_str()) < 0 || std::fflush(stdout) != 0) {
    fail_line("cannot write the key to standard output");
    return exit_failed;
  }
  return exit_ok;
}
