// The loader table, the set of rule-file versions in force, the shared frame
// that reads a rule file line by line into a new version with its listing,
// and the block, cookie and trust files' line formats.
#include "filters/loaders.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/published.h"
#include "request/encode.h"
#include "request/log.h"
#include "request/settings.h"

namespace {

constexpr int loader_slots = 8;
rule_loader loaders[loader_slots] = {};

// Lines are read into a buffer of this size: longer ones arrive in pieces,
// each handled as a line of its own.
constexpr int rule_line_bytes = 512;

// The set in force. Written by the loaders on the main thread, read by any.
base::published<rule_files> files_in_force{std::make_shared<const rule_files>()};

// ---- The change watch ---------------------------------------------------
//
// A status query costs a system call per file and connection on the accept
// thread, which the accept rate feels. One change watch (inotify) reports
// every change of every rule file instead: a connection then costs one
// non-blocking read for all files, and only a reported change (or a second
// without a check) leads to the status queries. The kernel queues an event
// before the changing call returns, so the next connection accepted after a
// change (a learned trust line among them) sees it, as with the queries.

// Everything that changes a file's contents, times or name.
constexpr uint32_t file_events =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
// A file put in place of another under the same name.
constexpr uint32_t folder_events =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;
// Files on network file systems change without events: checked anyway
// after this long.
constexpr long long watch_recheck_ms = 1000;

int watch_fd = -2;                    // -2: not yet opened; -1: unavailable
unsigned long long change_batches = 0;  // bumped whenever events were read
bool in_loader_pass = false;          // run_loaders is running the loaders
bool polled_this_pass = false;

long long monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads whatever the watch reported; once per run_loaders pass.
void poll_changes() {
  if (in_loader_pass && polled_this_pass) return;
  polled_this_pass = in_loader_pass;
  if (watch_fd < 0) return;
  alignas(inotify_event) char events[4096];
  bool any = false;
  while (read(watch_fd, events, sizeof events) > 0) any = true;
  if (any) ++change_batches;
}

// ---- Block, cookie and trust lines ----------------------------------------

int read_block_line(block_rules* list, char* line) {
  clean_rule_line(line);
  int reject = 1;
  if (*line == '~') {
    reject = 0;
    ++line;
  }
  if (*line == '\0') return 0;
  block_rule& rule = list->rules.emplace_back();
  parse_url_pattern(line, &rule.pattern);
  rule.reject = reject;
  return 0;
}

int read_cookie_line(cookie_rules* list, char* line) {
  clean_rule_line(line);
  int send = 1;
  int accept = 1;
  switch (*line) {
    case '<': send = 0; ++line; break;
    case '>': accept = 0; ++line; break;
    case '~': send = 0; accept = 0; ++line; break;
    default: break;
  }
  if (*line == '\0') return 0;
  cookie_rule& rule = list->rules.emplace_back();
  parse_url_pattern(line, &rule.pattern);
  rule.may_send_cookies = send;
  rule.may_accept_cookies = accept;
  return 0;
}

int read_trust_line(trust_rules* list, char* line) {
  clean_rule_line(line);
  int reject = 1;
  bool referrer = false;
  if (*line == '+') {
    reject = 0;
    referrer = true;
    ++line;
  } else if (*line == '~') {
    reject = 0;
    ++line;
  }
  if (*line == '\0') return 0;
  if (referrer) list->referrer_positions.push_back(list->rules.size());
  trust_rule& rule = list->rules.emplace_back();
  parse_url_pattern(line, &rule.pattern);
  rule.reject = reject;
  return 0;
}

void finish_block_rules(block_rules* list, const std::string&) { list->build_index(); }
void finish_cookie_rules(cookie_rules* list, const std::string&) { list->build_index(); }

// The rules exist now, so pointers to them hold. The table has room for 63
// referrers; the "+" lines beyond stay trusted sites, and the log says so.
void finish_trust_rules(trust_rules* list, const std::string& path) {
  list->build_index();
  list->trusted_referrers.clear();
  for (const size_t position : list->referrer_positions) {
    if (list->trusted_referrers.size() == max_trusted_referrers) {
      log_printf(
          "%s: trustfile '%s' has more than %zu \"+\" lines; the later ones are "
          "trusted sites but not trusted referrers\n",
          program_name, path.c_str(), max_trusted_referrers);
      break;
    }
    list->trusted_referrers.push_back(&list->rules[position]);
  }
  list->referrer_positions.clear();
  list->referrer_positions.shrink_to_fit();
}

rule_file_kind<block_rules> block_kind = {"blockfile", &rule_files::block_file,
                                          read_block_line, finish_block_rules};
rule_file_kind<cookie_rules> cookie_kind = {"cookiefile", &rule_files::cookie_file,
                                            read_cookie_line, finish_cookie_rules};
rule_file_kind<trust_rules> trust_kind = {"trustfile", &rule_files::trust_file,
                                          read_trust_line, finish_trust_rules};

template <typename Rules>
const Rules* rules_of(const rule_file_ptr<Rules>& version) {
  return version ? &version->contents : nullptr;
}

}  // namespace

std::shared_ptr<const rule_files> current_rule_files() { return files_in_force.load(); }

void refresh_rule_files(std::shared_ptr<const rule_files>* held, uint64_t* seen) {
  files_in_force.refresh(held, seen);
}

void install_rule_files(std::shared_ptr<const rule_files> files) {
  if (files) files_in_force.store(std::move(files));
}

const rule_files& rule_files_of(const connection_state* csp) {
  static const rule_files none;
  return csp != nullptr && csp->rules ? *csp->rules : none;
}

void register_loader(rule_loader loader) {
  for (rule_loader& slot : loaders) {
    if (slot == nullptr) {
      slot = loader;
      return;
    }
  }
}

int run_loaders() {
  in_loader_pass = true;
  polled_this_pass = false;
  int result = 0;
  for (rule_loader loader : loaders) {
    if (loader == nullptr) break;
    result |= loader();
  }
  in_loader_pass = false;
  return result;
}

rule_file_stamp stamp_of(const struct stat& status) {
  return {status.st_mtim.tv_sec, status.st_mtim.tv_nsec,
          static_cast<long long>(status.st_size)};
}

bool watch_says_unchanged(const rule_file_watch& watch) {
  poll_changes();
  return watch.file >= 0 && watch.seen_changes == change_batches &&
         monotonic_ms() - watch.checked_at_ms < watch_recheck_ms;
}

void watch_rule_file(rule_file_watch* watch, const std::string& location) {
  // The watch is in place before the status is taken: a change after that
  // is reported, one before it is seen in the status.
  if (watch_fd == -2) watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  struct stat link {};
  // A link's target may be replaced in a folder nobody watches.
  const bool plain = lstat(location.c_str(), &link) == 0 && S_ISREG(link.st_mode);
  int file = -1;
  int folder = -1;
  if (watch_fd >= 0 && plain) {
    file = inotify_add_watch(watch_fd, location.c_str(), file_events);
    const size_t slash = location.rfind('/');
    const std::string parent =
        slash == std::string::npos ? "." : slash == 0 ? "/" : location.substr(0, slash);
    folder = inotify_add_watch(watch_fd, parent.c_str(), folder_events);
  }
  // A file replaced under its name has a new watch; the old one goes.
  if (watch->file >= 0 && watch->file != file) inotify_rm_watch(watch_fd, watch->file);
  if (file < 0 || folder < 0) file = -1;
  watch->file = file;
  watch->folder = folder;
  watch->seen_changes = change_batches;
  watch->checked_at_ms = monotonic_ms();
}

int rule_load_failed(const char* what, const std::string& path, int err) {
  errno = err;
  log_failure("%s: can't load %s '%s': ", program_name, what, path.c_str());
  return -1;
}

int read_rule_lines(std::FILE* file, const std::string& path, std::string* listing,
                    const std::function<int(char* line)>& read_line) {
  *listing = "<h2>The file `";
  *listing += encode_text(html_encode_table, path);
  *listing += "' contains the following patterns</h2>\n<pre>";
  char line[rule_line_bytes];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    *listing += encode_text(html_encode_table, line);
    *listing += "<br>";
    if (read_line(line) != 0) return -1;
  }
  // A file that opens but cannot be read (a folder, an I/O error) must not
  // pass for an empty one.
  if (std::ferror(file) != 0) return -1;
  *listing += "</pre>";
  return 0;
}

void clean_rule_line(char* line) {
  line[std::strcspn(line, "\r\n")] = '\0';
  line[std::strcspn(line, "#")] = '\0';
  char* write = line;
  for (const char* read = line; *read != '\0'; ++read) {
    if (!std::isspace(static_cast<unsigned char>(*read))) *write++ = *read;
  }
  *write = '\0';
}

// The paths of the settings in force: a reload that names another file has
// it read at the next connection.
int load_block_rules() {
  return load_rule_file(&block_kind, current_relay_settings()->block_file_path.value_or(""));
}
int load_cookie_rules() {
  return load_rule_file(&cookie_kind, current_relay_settings()->cookie_file_path.value_or(""));
}
int load_trust_rules() {
  return load_rule_file(&trust_kind, current_relay_settings()->trust_file_path.value_or(""));
}

const block_rules* block_rules_of(const connection_state* csp) {
  return rules_of(rule_files_of(csp).block_file);
}
const cookie_rules* cookie_rules_of(const connection_state* csp) {
  return rules_of(rule_files_of(csp).cookie_file);
}
const trust_rules* trust_rules_of(const connection_state* csp) {
  return rules_of(rule_files_of(csp).trust_file);
}
