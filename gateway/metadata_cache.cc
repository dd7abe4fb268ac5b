// The gateway's metadata cache and the partition each request uses.
#include "gateway/metadata_cache.h"

#include "gateway/settings.h"
#include "nodelib/key_uri.h"

mwp::MwpMetadataCache& gateway_metadata_cache() {
  static mwp::MwpMetadataCache cache;
  return cache;
}

std::string metadata_partition(const char* site_host, std::string_view key) {
  if (site_host != nullptr) return std::string("host ") + site_host;
  const size_t parts = key.find("//");
  // "murkway:x" and "KSK@x" are one site.
  return "root " + mwp::mwpParseUri(key.substr(0, parts))->canonical;
}

mwp::MwpCacheUse metadata_cache_use(const gateway_settings& settings, const char* site_host,
                                    std::string_view key) {
  mwp::MwpCacheUse use;
  if (settings.metadata_cache_mb <= 0) return use;
  use.cache = &gateway_metadata_cache();
  use.partition = metadata_partition(site_host, key);
  use.capacityBytes = static_cast<size_t>(settings.metadata_cache_mb) << 20;
  use.mutableSeconds = settings.metadata_cache_seconds;
  return use;
}
