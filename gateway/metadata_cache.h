// The gateway's metadata cache: one for the process, used by each key
// request as its settings say ("metadata-cache", "metadata-cache-seconds"),
// in the partition of the site that asked.
#ifndef MURK_GATEWAY_METADATA_CACHE_H
#define MURK_GATEWAY_METADATA_CACHE_H

#include <string>
#include <string_view>

#include "nodelib/metadata_cache.h"

struct gateway_settings;

// The process's cache. Any thread.
mwp::MwpMetadataCache& gateway_metadata_cache();

// The partition of a key request: the site's own host when the request came
// to one (site_host not null), else the root of key (before its first "//"),
// which is the site in the path form.
std::string metadata_partition(const char* site_host, std::string_view key);

// How a request for key on site_host (or null) uses the cache under
// settings: no cache when "metadata-cache" is not set.
mwp::MwpCacheUse metadata_cache_use(const gateway_settings& settings, const char* site_host,
                                    std::string_view key);

#endif  // MURK_GATEWAY_METADATA_CACHE_H
