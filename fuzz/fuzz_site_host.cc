// Feeds arbitrary texts to the site host form, as a host name and as a key:
// a host that parses is exactly the one its root gets, and a key's root
// comes back from its host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/site_origin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<site_host> host = parse_site_host(text)) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (host->digest.size() != site_digest_chars) __builtin_trap();
    if (!host->root.empty() &&
        (site_host_of(host->root) != lowered || site_digest(host->root) != host->digest)) {
      __builtin_trap();
    }
  }
  if (const std::optional<site_address> address = split_site_key(text)) {
    const std::string host = site_host_of(address->root);
    const std::optional<site_host> back = parse_site_host(host);
    if (!back || back->digest != site_digest(address->root)) __builtin_trap();
    if (!is_digest_form(host) && back->root != address->root) __builtin_trap();
    if (host.size() > site_host_limit) __builtin_trap();
  }
  return 0;
}
