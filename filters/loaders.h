// Rule-file loading: the loader table run for every connection, the loaded
// versions of each rule file, reloading when a file's modification time
// changes, and the release of superseded versions once no running connection
// uses them (the relay's sweep_records says which are in use). Also the
// block, cookie and trust files' formats and parsed rules.
//
// Threads: loading and releasing run only on the main thread (start-up, then
// the accept loop between accepts). Connection threads only read the
// versions their record refers to, which stay alive while it is active.
#ifndef MURK_FILTERS_LOADERS_H
#define MURK_FILTERS_LOADERS_H

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filters/status_page.h"
#include "filters/url_pattern.h"
#include "request/parsers.h"

// Releases a version's parsed rules (the kind's release function).
using rule_unloader = void (*)(void* contents);

// One loaded version of one rule file. The current version of a kind has no
// unloader; a superseded one gets its kind's release function and is
// released by release_unused_rule_files once no active connection refers to
// it.
struct rule_file {
  void* contents = nullptr;            // the parsed rules, of the kind's type
  rule_unloader unloader = nullptr;    // set when superseded
  int active = 0;                      // sweep mark: a running connection uses it
  std::optional<std::string> listing;  // HTML listing for the status page
  std::unique_ptr<rule_file> next;     // chain of all versions
  // The kind's release function: a record that goes while it still holds
  // its rules (a version in force when a process tears its state down, one
  // whose load failed) releases them with itself.
  rule_unloader release = nullptr;

  rule_file() = default;
  rule_file(const rule_file&) = delete;
  rule_file& operator=(const rule_file&) = delete;
  ~rule_file() {
    if (contents != nullptr && release != nullptr) release(contents);
  }
};

// A loader checks its file, reloads it when its modification time changed,
// and points csp's reference at the version in force (csp may be null at
// start-up). Returns 0, or -1 after its own message.
using rule_loader = int (*)(connection_state* csp);

// Puts loader in the first free of 8 slots; does nothing when all are taken.
void register_loader(rule_loader loader);
// Runs every registered loader in slot order and returns the OR of results.
int run_loaders(connection_state* csp);

// The release of superseded versions, in two steps on the accept thread:
// mark_rule_file_used for every version an active connection refers to, then
// release_unused_rule_files, which releases each superseded version left
// unmarked and clears every mark. Current versions are never released.
void mark_rule_file_used(rule_file* version);
void release_unused_rule_files();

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

// A kind of rule file read line by line (block, cookie, trust, forward): what
// its lines become, and the version in force. One static object per kind.
struct rule_file_kind {
  const char* directive;                     // "blockfile": named in messages
  rule_file* connection_state::*reference;   // the connection's reference
  void* (*new_contents)();                   // an empty rule list
  // Adds what one line says. line is a piece of at most 511 bytes as read,
  // its line end included when it fits, and may be changed in place.
  // Returns 0, or -1 with errno set to fail the load.
  int (*read_line)(void* contents, char* line);
  // Called after the last line with the configured path; may be null.
  void (*finish)(void* contents, const std::string& path);
  rule_unloader release;                     // the kind's release function

  // Accept-thread state: the newest version read, and the stamp of the file
  // as it was when that version was read.
  // (Scalars, so that a kind's table row may leave them out.)
  rule_file* current = nullptr;
  time_t saved_seconds = 0;
  long saved_nanoseconds = 0;
  long long saved_size = -1;
  // The change watch of the file, when it has one: the watch descriptors of
  // the file and of its folder (-1: none), the count of change batches seen
  // when the file was last checked, and when that was (monotonic ms).
  int watch_file = -1;
  int watch_folder = -1;
  unsigned long long seen_changes = 0;
  long long checked_at_ms = 0;
};

// The loader of a line-by-line kind: path is the configured file name (a
// relative one names a file in the program's folder). When the file's
// modification time equals the current version's, points csp's reference at
// that version and reads nothing. A file under a change watch (an ordinary
// file, not a symbolic link, where the system can watch it) is not even
// asked for its status while the watch has reported nothing since the last
// check, and at most a second has passed (for file systems whose changes the
// watch does not see). Otherwise reads the file into a new version
// with its listing, which csp then uses and which becomes the current one
// (the previous one is superseded). On failure writes "%s: can't load
// <directive> '%s': " with the error text and returns -1.
int load_rule_file(rule_file_kind* kind, const std::string& path, connection_state* csp);

// The frame's steps, for a kind read differently (the access list).
// True, with csp's reference pointing at it, when kind has a current version
// read at the file state stamp (stamp_of the file's status).
bool reuse_current_version(rule_file_kind* kind, const rule_file_stamp& stamp,
                           connection_state* csp);
// A new version holding contents, pushed on the chain of all versions; csp's
// reference (when csp is given) points at it. Not yet current.
rule_file* add_rule_file_version(rule_file_kind* kind, void* contents,
                                 connection_state* csp);
// Makes version the current one of kind, read at stamp; the previous current
// version gets the kind's release function.
void make_current_version(rule_file_kind* kind, rule_file* version,
                          const rule_file_stamp& stamp);
// The same by whole seconds of modification time only.
bool reuse_current_version(rule_file_kind* kind, time_t mtime, connection_state* csp);
void make_current_version(rule_file_kind* kind, rule_file* version, time_t mtime);
// Ahead of its status query, a kind under the change watch may skip it:
// reuse_unchanged_version is true, with csp's reference pointing at
// the current version, while the watch has reported no change since the
// last check (at most a second ago). Otherwise call watch_rule_file with the
// file's location before taking its status.
bool reuse_unchanged_version(rule_file_kind* kind, connection_state* csp);
void watch_rule_file(rule_file_kind* kind, const std::string& location);

// Cuts a block, cookie or trust file line at its first carriage return or
// line feed, then at its first "#", and removes every white-space character
// from it, in place ('  ads . shop . test / img  # x' gives 'ads.shop.test/img').
void clean_rule_line(char* line);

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

// The loaders of the "blockfile", "cookiefile" and "trustfile" directives
// (the paths in request/settings.h), and their kinds' release functions.
int load_block_rules(connection_state* csp);
int load_cookie_rules(connection_state* csp);
int load_trust_rules(connection_state* csp);
void release_block_rules(void* contents);
void release_cookie_rules(void* contents);
void release_trust_rules(void* contents);

// The rules of the version csp refers to for a kind, or null.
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

#endif  // MURK_FILTERS_LOADERS_H
