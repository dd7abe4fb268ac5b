// A cache of key metadata: the manifests and redirect documents a key walk
// reads, kept in memory so that the resources of one site do not each fetch
// the site's manifest again. Entries are held per partition (the site that
// asked), so one site cannot tell from its own load times what another site
// loaded. Bounded by bytes, least recently used out first; an entry may also
// have a lifetime (the metadata of a key that can change). Only metadata the
// node handed over whole is stored: a key the node did not find, or a failed
// fetch, is asked of the node again every time.
//
// Threads: any thread may use one cache; its lock is held only for the table
// (never across node I/O or parsing).
#ifndef MURK_NODELIB_METADATA_CACHE_H
#define MURK_NODELIB_METADATA_CACHE_H

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace mwp {

class MwpMetadataCache {
 public:
  // The text stored for key in partition, fresh at now (seconds); null when
  // none is. A hit becomes the most recently used entry.
  std::shared_ptr<const std::string> find(const std::string& partition, const std::string& key,
                                          long long now);
  // Stores text for key in partition, fresh from now for lifetime seconds (a
  // negative lifetime: until evicted), then drops the least recently used
  // entries until at most capacity bytes are held. An entry larger than
  // capacity is not stored.
  void store(const std::string& partition, const std::string& key, std::string text,
             long long now, long long lifetime, size_t capacity);
  // Bytes held now (texts, names and each entry's bookkeeping).
  size_t bytes() const;
  void clear();

 private:
  struct Entry {
    std::string name;  // partition, NUL, key
    std::shared_ptr<const std::string> text;
    long long stored = 0;
    long long lifetime = -1;
    size_t bytes = 0;
  };
  void drop(std::list<Entry>::iterator entry);  // with mutex_ held

  mutable std::mutex mutex_;  // guards the members below
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
};

// How a handle's read opens use a cache: none when cache is null.
struct MwpCacheUse {
  MwpMetadataCache* cache = nullptr;
  std::string partition;   // the site the request came from
  size_t capacityBytes = 0;
  // Lifetime of the metadata of KSK and SSK keys; 0: not stored. CHK
  // metadata cannot change and stays until evicted.
  int mutableSeconds = 60;
};

}  // namespace mwp

#endif  // MURK_NODELIB_METADATA_CACHE_H
