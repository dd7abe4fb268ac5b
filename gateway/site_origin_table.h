// The site-origin table: digest label -> site root, for roots whose host
// takes the digest form (site_origin.h). Bounded: the entry used longest ago
// goes first. With a file ("site-origin-table PATH") the table is read from
// it when first used and written whole, to a new file that then replaces the
// old one, so that a crash leaves the old table or the new one, never a part.
// A new entry is written at once, so a bookmark of a digest host survives a
// restart; a lookup that only reorders the entries is written at most once
// an interval (a page of a digest host looks the table up once a resource),
// or by the next write or flush().
//
// File: a comment line, then one entry a line, newest first:
// "DIGEST ROOT\n". Lines that are not of this form are skipped.
//
// Threads: any connection thread looks up and adds; the lock is held while
// the entries change or are copied, never while the file is written. One
// thread writes at a time (others leave their change to it), so an older copy
// never replaces a newer one.
#ifndef MURK_GATEWAY_SITE_ORIGIN_TABLE_H
#define MURK_GATEWAY_SITE_ORIGIN_TABLE_H

#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

constexpr size_t site_origin_table_limit = 1000;
constexpr std::chrono::seconds site_origin_reorder_interval{5};

class site_origin_table {
 public:
  explicit site_origin_table(
      size_t limit = site_origin_table_limit,
      std::chrono::steady_clock::duration reorder_interval = site_origin_reorder_interval)
      : limit_(limit), reorder_interval_(reorder_interval) {}

  // Makes path (after expand_data_path; empty for none) the table's file.
  // When it differs from the file in use, the entries are those read from
  // the new file (none when it is missing).
  void use_file(const std::string& path);
  // The root of digest, which becomes the newest entry; none when unknown.
  std::optional<std::string> find(std::string_view digest);
  // Adds or refreshes digest -> root as the newest entry.
  void remember(const std::string& digest, const std::string& root);
  size_t size() const;
  // Writes what has changed since the last write (a reorder held back) and
  // returns when it is written.
  void flush();

 private:
  struct entry {
    std::string digest;
    std::string root;
  };
  // Moves it to the front; the caller holds mutex_. True when it moved.
  bool touch(std::list<entry>::iterator it);
  // Copies the entries for the file; the caller holds mutex_.
  std::string file_text() const;
  // Unless another thread is writing (it then writes this change too), writes
  // copies of the entries until the file holds the latest; hold is on mutex_
  // and is let go during each write.
  void write_changes(std::unique_lock<std::mutex>& hold);

  const size_t limit_;
  const std::chrono::steady_clock::duration reorder_interval_;
  mutable std::mutex mutex_;  // guards everything below
  std::string path_;          // the file in use, empty for none
  bool loaded_ = false;
  std::list<entry> entries_;  // newest first
  std::unordered_map<std::string, std::list<entry>::iterator> by_digest_;
  uint64_t generation_ = 0;          // counts changes
  uint64_t written_generation_ = 0;  // the change last written
  bool writing_ = false;             // a thread is in write_changes
  std::condition_variable written_;  // writing_ went false
  std::chrono::steady_clock::time_point last_write_{};
};

// The process's table.
site_origin_table& site_origins();

// configured with a leading "$XDG_DATA_HOME" replaced by the user's data
// folder: that variable when set and not empty, else $HOME/.local/share
// (an empty path when neither is known); any other path unchanged.
std::string expand_data_path(std::string_view configured);

#endif  // MURK_GATEWAY_SITE_ORIGIN_TABLE_H
