// The metadata cache's table: a list in order of use and an index by name.
#include "nodelib/metadata_cache.h"

#include <utility>

namespace mwp {

namespace {

// What an entry costs beyond its texts: list node, index node, counters.
constexpr size_t entryOverheadBytes = 128;

std::string entryName(const std::string& partition, const std::string& key) {
  std::string name = partition;
  name += '\0';
  name += key;
  return name;
}

}  // namespace

std::shared_ptr<const std::string> MwpMetadataCache::find(const std::string& partition,
                                                          const std::string& key,
                                                          long long now) {
  const std::string name = entryName(partition, key);
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(name);
  if (found == index_.end()) return nullptr;
  const auto entry = found->second;
  // A clock set back counts as expiry too: the entry's age is unknown.
  if (entry->lifetime >= 0 && (now < entry->stored || now - entry->stored >= entry->lifetime)) {
    drop(entry);
    return nullptr;
  }
  entries_.splice(entries_.begin(), entries_, entry);
  return entry->text;
}

void MwpMetadataCache::store(const std::string& partition, const std::string& key,
                             std::string text, long long now, long long lifetime,
                             size_t capacity) {
  Entry entry;
  entry.name = entryName(partition, key);
  entry.bytes = text.size() + 2 * entry.name.size() + entryOverheadBytes;
  entry.text = std::make_shared<const std::string>(std::move(text));
  entry.stored = now;
  entry.lifetime = lifetime;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const auto found = index_.find(entry.name); found != index_.end()) drop(found->second);
  if (entry.bytes > capacity) return;
  bytes_ += entry.bytes;
  entries_.push_front(std::move(entry));
  index_.emplace(entries_.front().name, entries_.begin());
  while (bytes_ > capacity) drop(std::prev(entries_.end()));
}

size_t MwpMetadataCache::bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

void MwpMetadataCache::clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  index_.clear();
  bytes_ = 0;
}

void MwpMetadataCache::drop(std::list<Entry>::iterator entry) {
  bytes_ -= entry->bytes;
  index_.erase(entry->name);
  entries_.erase(entry);
}

}  // namespace mwp
