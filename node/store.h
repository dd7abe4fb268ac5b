// The key store: one file per key in a folder. A key is written to a
// temporary file and linked into place only when complete, so a reader never
// sees a half-written key and an existing key is never replaced. Files are
// named by a digest of the canonical URI: outside input never forms a path.
// Stored keys are immutable, so any number of threads may read and write the
// store at once without a lock.
#ifndef MURK_NODE_STORE_H
#define MURK_NODE_STORE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace murknode {

// A stored key opened for reading. Its bytes (metadata, then data) are
// total_bytes long and start at offset in file.
struct stored_key {
  base::unique_fd file;
  uint64_t metadata_bytes = 0;
  uint64_t total_bytes = 0;
  uint64_t offset = 0;
};

enum class lookup_result { found, not_found, damaged, failed };
enum class commit_result { stored, exists, failed };

class key_store;

// A key being written. Destroying it without a successful commit removes the
// temporary file, so nothing of an abandoned insert remains.
class key_writer {
 public:
  ~key_writer();
  key_writer(const key_writer&) = delete;
  key_writer& operator=(const key_writer&) = delete;

  // Made by key_store::begin_key only.
  key_writer(const key_store* store, std::string path, base::unique_fd file, uint64_t total_bytes);

  // Appends bytes of the key (metadata first, then data). -1 with errno set
  // on a write failure (a full disk), after which only destruction is left.
  int append(const char* bytes, size_t length);
  // Makes the written bytes the key `canonical`, unless a key of that name
  // exists already (exists; nothing changes). failed: *error says why. The
  // appended byte count must equal the total announced to begin_key.
  commit_result commit(std::string_view canonical, std::string* error);

 private:
  friend class key_store;
  const key_store* store_;
  std::string path_;
  base::unique_fd file_;
  uint64_t total_bytes_;
  uint64_t written_ = 0;
  bool committed_ = false;
};

class key_store {
 public:
  // Made by open only.
  key_store(std::string dir, base::unique_fd dir_fd);

  // Opens the store folder, creating it and its parents when absent, and
  // removes temporary files that ended processes left behind. Null with
  // *error set when the folder cannot be made or used.
  static std::unique_ptr<key_store> open(const std::string& dir, std::string* error);

  const std::string& dir() const { return dir_; }

  // Looks the key up. damaged: the file is not a complete key (logged).
  lookup_result lookup(std::string_view canonical, stored_key* key) const;
  bool contains(std::string_view canonical) const;

  // Starts writing a key of total_bytes (metadata_bytes of them metadata).
  // Null with *error set when no temporary file can be made.
  std::unique_ptr<key_writer> begin_key(uint64_t metadata_bytes, uint64_t total_bytes,
                                        std::string* error) const;

 private:
  friend class key_writer;
  std::string key_path(std::string_view canonical) const;
  std::string dir_;
  base::unique_fd dir_fd_;  // for fsync after a key is linked in
};

}  // namespace murknode

#endif  // MURK_NODE_STORE_H
