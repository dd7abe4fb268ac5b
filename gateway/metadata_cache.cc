// The gateway's metadata cache and the partition each request uses.
#include "gateway/metadata_cache.h"

#include "gateway/settings.h"
#include "nodelib/key_uri.h"

// Keeps one metadata cache for the whole process, built on first use, and separates its users by
// partition strings. A request's settings and partition together decide whether it gets the cache
// and with what limits.
mwp::MwpMetadataCache& gateway_metadata_cache() {
  static mwp::MwpMetadataCache cache;
  return cache;
}

std::string metadata_host_partition(std::string_view site_host) {
  // The "host " prefix keeps these names apart from the "root " ones.
  return "host " + std::string(site_host);
}

std::optional<std::string> metadata_root_partition(std::string_view key) {
  // Without "//", find gives npos and substr keeps the whole key.
  const auto parsed = mwp::mwpParseUri(key.substr(0, key.find("//")));
  if (!parsed) return std::nullopt;
  // "murkway:x" and "KSK@x" are one site.
  return "root " + parsed->canonical;
}

mwp::MwpCacheUse metadata_cache_use(const gateway_settings& settings, const char* partition) {
  mwp::MwpCacheUse use;
  if (settings.metadata_cache_mb <= 0 || partition == nullptr) return use;
  use.cache = &gateway_metadata_cache();
  use.partition = partition;
  // Megabytes to bytes: 3 becomes 3145728. The check above keeps negatives out of the cast.
  use.capacityBytes = static_cast<size_t>(settings.metadata_cache_mb) << 20;
  use.mutableSeconds = settings.metadata_cache_seconds;
  return use;
}
