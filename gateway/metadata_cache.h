// The gateway's metadata cache: one for the process, used by each key
// request as its settings say ("metadata-cache", "metadata-cache-seconds"),
// in the partition of the page that asked (the router works it out from the
// request's Referer: gateway/route.cc).
#ifndef MURK_GATEWAY_METADATA_CACHE_H
#define MURK_GATEWAY_METADATA_CACHE_H

#include <optional>
#include <string>
#include <string_view>

#include "nodelib/metadata_cache.h"

struct gateway_settings;

// The process's cache. Any thread.
mwp::MwpMetadataCache& gateway_metadata_cache();

// The partition of a page on a site's own host.
std::string metadata_host_partition(std::string_view site_host);
// The partition of a page in the path form: the root of key (before its
// first "//"); none when that root is no key.
std::optional<std::string> metadata_root_partition(std::string_view key);

// How a request in partition (null: the page that asked is unknown, and
// the cache is neither read nor stored) uses the cache under settings: no
// cache either when "metadata-cache" is not set.
mwp::MwpCacheUse metadata_cache_use(const gateway_settings& settings, const char* partition);

#endif  // MURK_GATEWAY_METADATA_CACHE_H
