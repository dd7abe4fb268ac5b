// Rule-file loading: the loader table run for every accepted connection, the
// loaded versions of each rule file, reloading when a file's modification
// time changes, and the set of versions in force that every request takes as
// its request line arrives. Also the block, cookie and trust files' formats
// and parsed rules.
//
// Ownership: a loaded version is an immutable rule_file held by
// std::shared_ptr. The set in force (rule_files) holds the current version of
// each kind; a request holds the set it took. A version superseded by a
// reload is freed with the last set, and so the last request, that holds it.
//
// Threads: loading runs only on the main thread (start-up, then the accept
// loop before each connection's thread starts); it publishes a new set by
// swapping one pointer. Any thread takes the set in force with
// current_rule_files() (a pointer copy under a lock held for nothing else)
// and reads its versions freely: nothing in them changes after loading.
#ifndef MURK_FILTERS_LOADERS_H
#define MURK_FILTERS_LOADERS_H

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filters/status_page.h"
#include "filters/url_pattern.h"
#include "request/parsers.h"
#include "request/settings.h"

// ---- Rule lists -------------------------------------------------------------

// The rules of one version in file order. A lookup takes the rule nearest
// the end of the file that admits the request, through an index by the last
// domain part, so it tests only the rules that can match.
template <typename Rule>
class rule_list {
 public:
  std::vector<Rule> rules;  // file order; each Rule has a url_pattern `pattern`

  // Builds the index; call once, after the last rule was added.
  void build_index();
  // The last rule in file order whose pattern admits request (host: its host
  // split by split_domain, with at least one part), or null.
  const Rule* find(const parsed_request& request, const url_pattern& host) const;

 private:
  // Positions in rules, ascending. A pattern whose last domain part holds
  // no "*" can only match hosts whose last part equals it exactly; every
  // other pattern (no domain, no parts, or a "*" there) is in `anywhere`.
  // The keys point into the rules' domain buffers, which never move.
  std::unordered_map<std::string_view, std::vector<size_t>> by_last_part_;
  std::vector<size_t> anywhere_;
};

struct block_rule {
  url_pattern pattern;
  int reject = 0;  // 1: block; 0: an exception ("~" line)
};
struct cookie_rule {
  url_pattern pattern;
  int may_send_cookies = 0;
  int may_accept_cookies = 0;
};
struct trust_rule {
  url_pattern pattern;
  int reject = 0;  // 1: not trusted; 0: trusted ("~" or "+" line)
};

// A trust file version keeps its own trusted referrers: the rules of its
// "+" lines, in file order, at most max_trusted_referrers of them.
constexpr size_t max_trusted_referrers = 63;
struct trust_rules : rule_list<trust_rule> {
  std::vector<const trust_rule*> trusted_referrers;
  std::vector<size_t> referrer_positions;  // while the file is read
};

using block_rules = rule_list<block_rule>;
using cookie_rules = rule_list<cookie_rule>;

// ---- Versions and the set in force ----------------------------------------

// One loaded version of one rule file: its parsed rules and the HTML listing
// of the file that the status page shows (none for the access list). Never
// changed once loaded.
template <typename Rules>
struct rule_file {
  Rules contents;
  std::optional<std::string> listing;
};
template <typename Rules>
using rule_file_ptr = std::shared_ptr<const rule_file<Rules>>;

struct acl_rules;     // filters/acl.h
struct forward_rule;  // filters/forward.h

// The versions in force for one request, one per kind; none where the kind's
// file is not configured (or not loaded yet).
struct rule_files {
  rule_file_ptr<acl_rules> acl_file;
  rule_file_ptr<block_rules> block_file;
  rule_file_ptr<cookie_rules> cookie_file;
  rule_file_ptr<trust_rules> trust_file;
  rule_file_ptr<rule_list<forward_rule>> forward_file;
};

// The set in force now: what a request takes as its request line arrives and
// keeps to its end (connection_state::rules). Never null; O(1) on any
// thread: a pointer copy under a lock held for nothing else.
std::shared_ptr<const rule_files> current_rule_files();
// Makes *held the set in force, as current_rule_files would, without a lock
// while *held (loaded at version *seen, 0 for never) still is.
void refresh_rule_files(std::shared_ptr<const rule_files>* held, uint64_t* seen);
// Makes files the set in force for every request that starts from now on.
// Only the loaders call it (tests may, to start afresh).
void install_rule_files(std::shared_ptr<const rule_files> files);
// The set csp's request took, or an empty set (no request line yet, or csp
// null). The reference lives as long as csp holds its set.
const rule_files& rule_files_of(const connection_state* csp);

// ---- The loader table -------------------------------------------------------

// A loader checks its file and reloads it when its state changed, installing
// a set with the new version. Returns 0, or -1 after its own message (the
// set in force then stays as it was).
using rule_loader = int (*)();

// Puts loader in the first free of 8 slots; does nothing when all are taken.
void register_loader(rule_loader loader);
// Runs every registered loader in slot order and returns the OR of results.
int run_loaders();

// ---- The shared loader frame ----------------------------------------------

// What tells one state of a rule file from another: its modification time,
// to the nanosecond, and its size. Whole seconds alone would miss a second
// change within the second of a load (a learned trust line among them) until
// the file changes again.
struct rule_file_stamp {
  time_t seconds = 0;
  long nanoseconds = 0;
  long long size = -1;  // -1: not known
  bool operator==(const rule_file_stamp&) const = default;
};
rule_file_stamp stamp_of(const struct stat& status);

// The change watch of one kind's file, when it has one: the watch
// descriptors of the file and of its folder (-1: none), the count of change
// batches seen when the file was last checked, and when that was
// (monotonic ms).
struct rule_file_watch {
  int file = -1;
  int folder = -1;
  unsigned long long seen_changes = 0;
  long long checked_at_ms = 0;
};

// A kind of rule file: its directive, its place in the set in force, what
// its lines become, and (accept-thread state) the version in force with the
// file's location and stamp as they were when it was read. One static
// object per kind.
template <typename Rules>
struct rule_file_kind {
  using line_reader = int (*)(Rules* contents, char* line);
  using finisher = void (*)(Rules* contents, const std::string& path);
  rule_file_kind(const char* directive_word, rule_file_ptr<Rules> rule_files::*slot_in_set,
                 line_reader reader = nullptr, finisher finish_rules = nullptr)
      : directive(directive_word), slot(slot_in_set), read_line(reader), finish(finish_rules) {}

  const char* directive;  // "blockfile": named in messages
  rule_file_ptr<Rules> rule_files::*slot;
  // Adds what one line says. line is a piece of at most 511 bytes as read,
  // its line end included when it fits, and may be changed in place.
  // Returns 0, or -1 with errno set to fail the load. Null for a kind read
  // its own way (the access list).
  line_reader read_line;
  // Called after the last line with the configured path; may be null.
  finisher finish;

  rule_file_ptr<Rules> current;
  std::string location;
  rule_file_stamp stamp;
  rule_file_watch watch;
};

// The frame's steps that do not depend on the kind's rules.
// Whether a file under a change watch may skip its status query: the watch
// has reported no change since the last check, at most a second ago (for
// file systems whose changes it does not see).
bool watch_says_unchanged(const rule_file_watch& watch);
// Puts (or keeps) the watch on the file at location and notes the check;
// a file the system cannot watch (a symbolic link among them) is left
// without one, and asked for its status every time.
void watch_rule_file(rule_file_watch* watch, const std::string& location);
// Writes "%s: can't load <what> '%s': " and the error text of err; -1.
int rule_load_failed(const char* what, const std::string& path, int err);
// Reads the file line by line, handing each line to read_line, into the
// listing of the file at path; 0, or -1 with errno set (read_line's failure,
// or a file that opens but cannot be read). Lines are read into a buffer of
// 512 bytes: a longer one arrives in pieces, each handled as a line of its
// own.
int read_rule_lines(std::FILE* file, const std::string& path, std::string* listing,
                    const std::function<int(char* line)>& read_line);

// True when kind's version in force was read at location in the state stamp.
template <typename Rules>
bool reuse_current_version(const rule_file_kind<Rules>& kind, const std::string& location,
                           const rule_file_stamp& stamp) {
  return kind.current && kind.location == location && kind.stamp == stamp;
}

// Makes version the one in force for kind, read at location in the state
// stamp, and installs a set in force holding it. The previous version stays
// alive while any request's set holds it.
template <typename Rules>
void make_current_version(rule_file_kind<Rules>* kind, rule_file_ptr<Rules> version,
                          const std::string& location, const rule_file_stamp& stamp) {
  kind->current = version;
  kind->location = location;
  kind->stamp = stamp;
  auto files = std::make_shared<rule_files>(*current_rule_files());
  (*files).*(kind->slot) = std::move(version);
  install_rule_files(std::move(files));
}

// The loader of a line-by-line kind: path is the configured file name (a
// relative one names a file in the program's folder). When the file's state
// is that of the version in force, reads nothing. A file under a change
// watch is not even asked for its status while the watch has reported
// nothing since the last check. Otherwise reads the file into a new version
// with its listing and makes it the one in force. On failure writes "%s:
// can't load <directive> '%s': " with the error text and returns -1.
template <typename Rules>
int load_rule_file(rule_file_kind<Rules>* kind, const std::string& path);

// Cuts a block, cookie or trust file line at its first carriage return or
// line feed, then at its first "#", and removes every white-space character
// from it, in place ('  ads . shop . test / img  # x' gives 'ads.shop.test/img').
void clean_rule_line(char* line);

// The loaders of the "blockfile", "cookiefile" and "trustfile" directives
// (the paths in request/settings.h).
int load_block_rules();
int load_cookie_rules();
int load_trust_rules();

// The rules of the version csp's request took for a kind, or null.
const block_rules* block_rules_of(const connection_state* csp);
const cookie_rules* cookie_rules_of(const connection_state* csp);
const trust_rules* trust_rules_of(const connection_state* csp);

// ---- Template definitions ---------------------------------------------------

template <typename Rule>
void rule_list<Rule>::build_index() {
  by_last_part_.clear();
  anywhere_.clear();
  for (size_t i = 0; i < rules.size(); ++i) {
    const url_pattern& pattern = rules[i].pattern;
    const char* last = pattern.domain_count > 0
                           ? pattern.domain_parts[static_cast<size_t>(pattern.domain_count - 1)]
                           : nullptr;
    if (last == nullptr || std::string_view(last).find('*') != std::string_view::npos) {
      anywhere_.push_back(i);
    } else {
      by_last_part_[last].push_back(i);
    }
  }
}

template <typename Rule>
const Rule* rule_list<Rule>::find(const parsed_request& request,
                                  const url_pattern& host) const {
  static const std::vector<size_t> none;
  const std::vector<size_t>* bucket = &none;
  if (host.domain_count > 0) {
    const auto found = by_last_part_.find(
        std::string_view(host.domain_parts[static_cast<size_t>(host.domain_count - 1)]));
    if (found != by_last_part_.end()) bucket = &found->second;
  }
  // Both lists ascend; walking them together from their ends visits the
  // candidates nearest the end of the file first.
  auto a = bucket->rbegin();
  auto b = anywhere_.rbegin();
  while (a != bucket->rend() || b != anywhere_.rend()) {
    size_t position;
    if (b == anywhere_.rend() || (a != bucket->rend() && *a > *b)) {
      position = *a++;
    } else {
      position = *b++;
    }
    const Rule& rule = rules[position];
    if (url_pattern_matches(rule.pattern, request, host)) return &rule;
  }
  return nullptr;
}

template <typename Rules>
int load_rule_file(rule_file_kind<Rules>* kind, const std::string& path) {
  const std::string location = setting_path(path);
  if (kind->current && kind->location == location && watch_says_unchanged(kind->watch)) {
    return 0;
  }
  watch_rule_file(&kind->watch, location);
  struct stat status {};
  if (stat(location.c_str(), &status) != 0) {
    return rule_load_failed(kind->directive, path, errno);
  }
  const rule_file_stamp stamp = stamp_of(status);
  if (reuse_current_version(*kind, location, stamp)) return 0;

  auto version = std::make_shared<rule_file<Rules>>();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(location.c_str(), "r"),
                                                       std::fclose);
  if (!file) return rule_load_failed(kind->directive, path, errno);
  std::string listing;
  Rules* rules = &version->contents;
  const auto read_line = [kind, rules](char* line) { return kind->read_line(rules, line); };
  if (read_rule_lines(file.get(), path, &listing, read_line) != 0) {
    return rule_load_failed(kind->directive, path, errno);
  }
  version->listing = std::move(listing);
  if (kind->finish != nullptr) kind->finish(rules, path);
  make_current_version(kind, rule_file_ptr<Rules>(std::move(version)), location, stamp);
  return 0;
}

#endif  // MURK_FILTERS_LOADERS_H
