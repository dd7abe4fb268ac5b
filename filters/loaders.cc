// The loader table, the chain of rule-file versions and their release, the
// shared frame that reads a rule file line by line into a new version with
// its listing, and the block, cookie and trust files' line formats.
#include "filters/loaders.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "request/encode.h"
#include "request/log.h"
#include "request/settings.h"

namespace {

constexpr int loader_slots = 8;
rule_loader loaders[loader_slots] = {};

// Sentinel of the chain of all rule-file versions; never a real version.
rule_file version_chain;

// Lines are read into a buffer of this size: longer ones arrive in pieces,
// each handled as a line of its own.
constexpr int rule_line_bytes = 512;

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

// Puts (or keeps) the watch on the file at location and its folder; leaves
// the kind without a watch when that cannot be had.
void arm_watch(rule_file_kind* kind, const std::string& location) {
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
  if (kind->watch_file >= 0 && kind->watch_file != file) {
    inotify_rm_watch(watch_fd, kind->watch_file);
  }
  if (file < 0 || folder < 0) file = -1;
  kind->watch_file = file;
  kind->watch_folder = folder;
}

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};

// ---- Block, cookie and trust lines ----------------------------------------

// A version's rules live until its kind's release function takes them back.
void* new_block_rules() { return std::make_unique<block_rules>().release(); }
void* new_cookie_rules() { return std::make_unique<cookie_rules>().release(); }
void* new_trust_rules() { return std::make_unique<trust_rules>().release(); }

int read_block_line(void* contents, char* line) {
  clean_rule_line(line);
  int reject = 1;
  if (*line == '~') {
    reject = 0;
    ++line;
  }
  if (*line == '\0') return 0;
  auto* list = static_cast<block_rules*>(contents);
  block_rule& rule = list->rules.emplace_back();
  parse_url_pattern(line, &rule.pattern);
  rule.reject = reject;
  return 0;
}

int read_cookie_line(void* contents, char* line) {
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
  auto* list = static_cast<cookie_rules*>(contents);
  cookie_rule& rule = list->rules.emplace_back();
  parse_url_pattern(line, &rule.pattern);
  rule.may_send_cookies = send;
  rule.may_accept_cookies = accept;
  return 0;
}

int read_trust_line(void* contents, char* line) {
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
  auto* list = static_cast<trust_rules*>(contents);
  if (referrer) list->referrer_positions.push_back(list->rules.size());
  trust_rule& rule = list->rules.emplace_back();
  parse_url_pattern(line, &rule.pattern);
  rule.reject = reject;
  return 0;
}

void finish_block_rules(void* contents, const std::string&) {
  static_cast<block_rules*>(contents)->build_index();
}
void finish_cookie_rules(void* contents, const std::string&) {
  static_cast<cookie_rules*>(contents)->build_index();
}

// The rules exist now, so pointers to them hold. The table has room for 63
// referrers; the "+" lines beyond stay trusted sites, and the log says so.
void finish_trust_rules(void* contents, const std::string& path) {
  auto* list = static_cast<trust_rules*>(contents);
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

rule_file_kind block_kind = {"blockfile",        &connection_state::block_file,
                             new_block_rules,    read_block_line,
                             finish_block_rules, release_block_rules};
rule_file_kind cookie_kind = {"cookiefile",        &connection_state::cookie_file,
                              new_cookie_rules,    read_cookie_line,
                              finish_cookie_rules, release_cookie_rules};
rule_file_kind trust_kind = {"trustfile",        &connection_state::trust_file,
                             new_trust_rules,    read_trust_line,
                             finish_trust_rules, release_trust_rules};

template <typename Rules>
const Rules* rules_of(const rule_file* version) {
  return version != nullptr ? static_cast<const Rules*>(version->contents) : nullptr;
}

}  // namespace

void register_loader(rule_loader loader) {
  for (rule_loader& slot : loaders) {
    if (slot == nullptr) {
      slot = loader;
      return;
    }
  }
}

int run_loaders(connection_state* csp) {
  in_loader_pass = true;
  polled_this_pass = false;
  int result = 0;
  for (rule_loader loader : loaders) {
    if (loader == nullptr) break;
    result |= loader(csp);
  }
  in_loader_pass = false;
  return result;
}

void mark_rule_file_used(rule_file* version) { version->active = 1; }

void release_unused_rule_files() {
  rule_file* before = &version_chain;
  while (rule_file* version = before->next.get()) {
    if (version->active == 0 && version->unloader != nullptr) {
      version->unloader(version->contents);
      version->contents = nullptr;
      // Moving the link out of the record releases the record and its listing.
      before->next = std::move(version->next);
    } else {
      version->active = 0;
      before = version;
    }
  }
}

rule_file_stamp stamp_of(const struct stat& status) {
  return {status.st_mtim.tv_sec, status.st_mtim.tv_nsec,
          static_cast<long long>(status.st_size)};
}

bool reuse_current_version(rule_file_kind* kind, const rule_file_stamp& stamp,
                           connection_state* csp) {
  const rule_file_stamp saved{kind->saved_seconds, kind->saved_nanoseconds, kind->saved_size};
  if (kind->current == nullptr || !(saved == stamp)) return false;
  if (csp != nullptr) csp->*(kind->reference) = kind->current;
  return true;
}

bool reuse_current_version(rule_file_kind* kind, time_t mtime, connection_state* csp) {
  return reuse_current_version(kind, rule_file_stamp{mtime, 0, -1}, csp);
}

rule_file* add_rule_file_version(rule_file_kind* kind, void* contents,
                                 connection_state* csp) {
  auto version = std::make_unique<rule_file>();
  version->contents = contents;
  version->release = kind->release;
  version->next = std::move(version_chain.next);
  version_chain.next = std::move(version);
  rule_file* added = version_chain.next.get();
  if (csp != nullptr) csp->*(kind->reference) = added;
  return added;
}

void make_current_version(rule_file_kind* kind, rule_file* version,
                          const rule_file_stamp& stamp) {
  if (kind->current != nullptr && kind->current != version) {
    kind->current->unloader = kind->release;
  }
  kind->current = version;
  kind->saved_seconds = stamp.seconds;
  kind->saved_nanoseconds = stamp.nanoseconds;
  kind->saved_size = stamp.size;
}

void make_current_version(rule_file_kind* kind, rule_file* version, time_t mtime) {
  make_current_version(kind, version, rule_file_stamp{mtime, 0, -1});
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

bool reuse_unchanged_version(rule_file_kind* kind, connection_state* csp) {
  poll_changes();
  if (kind->current == nullptr || kind->watch_file < 0 ||
      kind->seen_changes != change_batches ||
      monotonic_ms() - kind->checked_at_ms >= watch_recheck_ms) {
    return false;
  }
  if (csp != nullptr) csp->*(kind->reference) = kind->current;
  return true;
}

void watch_rule_file(rule_file_kind* kind, const std::string& location) {
  // The watch is in place before the status is taken: a change after that
  // is reported, one before it is seen in the status.
  arm_watch(kind, location);
  kind->seen_changes = change_batches;
  kind->checked_at_ms = monotonic_ms();
}

int load_rule_file(rule_file_kind* kind, const std::string& path, connection_state* csp) {
  if (reuse_unchanged_version(kind, csp)) return 0;
  const std::string location = setting_path(path);
  watch_rule_file(kind, location);
  auto fail = [&](int err) {
    errno = err;
    log_failure("%s: can't load %s '%s': ", program_name, kind->directive, path.c_str());
    return -1;
  };
  struct stat status {};
  if (stat(location.c_str(), &status) != 0) return fail(errno);
  if (reuse_current_version(kind, stamp_of(status), csp)) return 0;

  rule_file* version = add_rule_file_version(kind, kind->new_contents(), csp);
  std::unique_ptr<FILE, file_closer> file(std::fopen(location.c_str(), "r"));
  if (!file) return fail(errno);
  std::string listing = "<h2>The file `";
  listing += encode_text(html_encode_table, path);
  listing += "' contains the following patterns</h2>\n<pre>";
  char line[rule_line_bytes];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    listing += encode_text(html_encode_table, line);
    listing += "<br>";
    if (kind->read_line(version->contents, line) != 0) return fail(errno);
  }
  // A file that opens but cannot be read (a folder, an I/O error) must not
  // pass for an empty one.
  if (std::ferror(file.get()) != 0) return fail(errno);
  listing += "</pre>";
  version->listing = std::move(listing);
  if (kind->finish != nullptr) kind->finish(version->contents, path);
  make_current_version(kind, version, stamp_of(status));
  return 0;
}

void release_block_rules(void* contents) {
  std::unique_ptr<block_rules>(static_cast<block_rules*>(contents));
}
void release_cookie_rules(void* contents) {
  std::unique_ptr<cookie_rules>(static_cast<cookie_rules*>(contents));
}
void release_trust_rules(void* contents) {
  std::unique_ptr<trust_rules>(static_cast<trust_rules*>(contents));
}

int load_block_rules(connection_state* csp) {
  return load_rule_file(&block_kind, relay_settings_for(csp)->block_file_path.value_or(""), csp);
}
int load_cookie_rules(connection_state* csp) {
  return load_rule_file(&cookie_kind, relay_settings_for(csp)->cookie_file_path.value_or(""), csp);
}
int load_trust_rules(connection_state* csp) {
  return load_rule_file(&trust_kind, relay_settings_for(csp)->trust_file_path.value_or(""), csp);
}

const block_rules* block_rules_of(const connection_state* csp) {
  return rules_of<block_rules>(csp->block_file);
}
const cookie_rules* cookie_rules_of(const connection_state* csp) {
  return rules_of<cookie_rules>(csp->cookie_file);
}
const trust_rules* trust_rules_of(const connection_state* csp) {
  return rules_of<trust_rules>(csp->trust_file);
}
