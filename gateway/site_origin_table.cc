// The site-origin table's entries, kept newest first, and its file.
#include "gateway/site_origin_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/log.h"
#include "gateway/site_origin.h"

namespace {

// Keeps entries in a list ordered by use, with a map from digest to list position, both guarded by
// one mutex. use_file fills them from disk, letting in only entries whose digest matches their
// root. Lookups and additions move an entry to the front and raise generation_. write_changes
// compares that with written_generation_ to see whether a write is owed, copies the text under the
// lock and writes it with the lock released.
constexpr char file_comment[] = "# murkgate site-origin table: digest root, newest first\n";

// Makes the folders of path's parent (mode 0700: the sites a user opened are
// nobody else's business).
void make_parents(const std::string& path) {
  // The search starts at 1 to skip a leading slash: "/a/b/t" makes "/a", then "/a/b", and leaves
  // "t" alone. Results are ignored because an existing folder also makes mkdir fail.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Writes text to a new file beside path, then renames it over path.
void write_file(const std::string& path, const std::string& text) {
  // With the process id, the serial gives each write a name of its own, which O_EXCL needs in
  // order to succeed.
  static std::atomic<unsigned> serial{0};
  make_parents(path);
  const std::string fresh = path + ".new." + std::to_string(getpid()) + "." +
                            std::to_string(serial.fetch_add(1));
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::log_at(base::log_level_critical, "Can't write the site-origin table '%s': %s",
                 fresh.c_str(), std::strerror(errno));
    return;
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  const bool written = write_all(fd, text) && fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    base::log_at(base::log_level_critical, "Can't write the site-origin table '%s'",
                 fresh.c_str());
    ::unlink(fresh.c_str());
    return;
  }
  if (std::rename(fresh.c_str(), path.c_str()) != 0) {
    base::log_at(base::log_level_critical, "Can't replace the site-origin table '%s': %s",
                 path.c_str(), std::strerror(errno));
    ::unlink(fresh.c_str());
  }
}

}  // namespace

std::string expand_data_path(std::string_view configured) {
  // With XDG_DATA_HOME unset and HOME "/home/u", "$XDG_DATA_HOME/m/t" becomes
  // "/home/u/.local/share/m/t".
  constexpr std::string_view variable = "$XDG_DATA_HOME";
  if (configured.substr(0, variable.size()) != variable) return std::string(configured);
  std::string folder;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home != nullptr && *data_home != '\0') {
    folder = data_home;
  } else if (home != nullptr && *home != '\0') {
    folder = std::string(home) + "/.local/share";
  } else {
    return "";
  }
  return folder + std::string(configured.substr(variable.size()));
}

void site_origin_table::use_file(const std::string& path) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (loaded_ && path == path_) return;
  }
  // Read outside the lock; a second thread doing the same reads the same.
  std::list<entry> read;
  if (!path.empty()) {
    std::ifstream file(path);
    std::string line;
    // The file is newest first, so stopping at the limit drops the oldest entries.
    while (read.size() < limit_ && std::getline(file, line)) {
      // Split at the first blank only, so a root may itself contain blanks.
      const size_t blank = line.find(' ');
      if (line.empty() || line[0] == '#' || blank == std::string::npos) continue;
      entry found{line.substr(0, blank), line.substr(blank + 1)};
      // Only what this program would have written: the digest of the root.
      const std::optional<site_address> address = split_site_key(found.root);
      if (!address || address->root != found.root || address->has_path ||
          site_digest(found.root) != found.digest) {
        continue;
      }
      read.push_back(std::move(found));
    }
  }
  std::lock_guard<std::mutex> hold(mutex_);
  // Another thread may have loaded this path meanwhile; loading again would discard entries added
  // since.
  if (loaded_ && path == path_) return;
  path_ = path;
  loaded_ = true;
  written_generation_ = generation_;  // the entries are the file's
  entries_.clear();
  by_digest_.clear();
  for (entry& item : read) {
    // For a repeated digest the first line wins, being the newer.
    if (by_digest_.count(item.digest) != 0) continue;
    entries_.push_back(std::move(item));
    by_digest_[entries_.back().digest] = std::prev(entries_.end());
  }
}

bool site_origin_table::touch(std::list<entry>::iterator it) {
  if (it == entries_.begin()) return false;
  // splice relinks the node without copying it, so the iterators in by_digest_ stay valid.
  entries_.splice(entries_.begin(), entries_, it);
  return true;
}

std::string site_origin_table::file_text() const {
  std::string text(file_comment);
  for (const entry& item : entries_) {
    text += item.digest;
    text += ' ';
    text += item.root;
    text += '\n';
  }
  return text;
}

std::optional<std::string> site_origin_table::find(std::string_view digest) {
  std::unique_lock<std::mutex> hold(mutex_);
  const auto found = by_digest_.find(std::string(digest));
  if (found == by_digest_.end()) return std::nullopt;
  // Copied before write_changes, which releases the lock and so lets other threads evict the
  // entry.
  std::string root = found->second->root;
  if (!touch(found->second) || path_.empty()) return root;
  ++generation_;
  // Inside the interval generation_ simply stays ahead of written_generation_, which makes the
  // next write include this move.
  if (std::chrono::steady_clock::now() - last_write_ >= reorder_interval_) write_changes(hold);
  return root;
}

void site_origin_table::remember(const std::string& digest, const std::string& root) {
  std::unique_lock<std::mutex> hold(mutex_);
  const auto found = by_digest_.find(digest);
  if (found != by_digest_.end()) {
    // The digest is the root's: a known entry only moves, like a lookup.
    found->second->root = root;
    if (touch(found->second) && !path_.empty()) {
      ++generation_;
      if (std::chrono::steady_clock::now() - last_write_ >= reorder_interval_) {
        write_changes(hold);
      }
    }
    return;
  } else {
    entries_.push_front(entry{digest, root});
    by_digest_[digest] = entries_.begin();
    if (entries_.size() > limit_) {
      // The map entry goes first, since its key is read from the list node about to be destroyed.
      by_digest_.erase(entries_.back().digest);
      entries_.pop_back();
    }
  }
  if (path_.empty()) return;
  ++generation_;
  write_changes(hold);
}

size_t site_origin_table::size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return entries_.size();
}

void site_origin_table::flush() {
  std::unique_lock<std::mutex> hold(mutex_);
  write_changes(hold);
  // write_changes returns at once when another thread is writing, so flush waits for that thread
  // to finish.
  written_.wait(hold, [this] { return !writing_; });
}

void site_origin_table::write_changes(std::unique_lock<std::mutex>& hold) {
  if (writing_) return;
  writing_ = true;
  while (generation_ > written_generation_ && !path_.empty()) {
    const std::string path = path_;
    const std::string text = file_text();
    // Taken under the same lock as the text. If 7 is copied and a change during the write makes it
    // 8, 7 is recorded and the loop runs again.
    const uint64_t generation = generation_;
    last_write_ = std::chrono::steady_clock::now();
    hold.unlock();
    write_file(path, text);
    hold.lock();
    written_generation_ = generation;
  }
  // Cleared under the same lock hold as the loop's last test, so no thread can leave a change to a
  // writer that has already stopped looking.
  writing_ = false;
  written_.notify_all();
}

site_origin_table& site_origins() {
  static site_origin_table table;
  return table;
}
