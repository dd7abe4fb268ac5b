// Site origins: each Murkway site root is served from a host of its own,
// derived from the root, so that the browser keeps every site's cookies,
// storage and DOM apart. This file is the host form: a site root and the
// path below it from a key text, the host of a root, and the root of a host.
// Pure functions; any thread.
//
// A host is "DATA.DIGEST.invalid": DATA is the root's bytes in base32 (lower
// case, no padding) in labels of 63 characters (the last one shorter), DIGEST
// is 26 base32 characters of the root's SHA-256. A root whose host would be
// longer than site_host_limit gets the digest form "DIGEST.invalid", which
// the site-origin table (site_origin_table.h) turns back into the root.
#ifndef MURK_GATEWAY_SITE_ORIGIN_H
#define MURK_GATEWAY_SITE_ORIGIN_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The special-use name every site host ends in.
constexpr std::string_view site_origin_suffix = ".invalid";
// Characters of the digest label.
constexpr size_t site_digest_chars = 26;
// The longest host a site gets; a longer one takes the digest form.
constexpr size_t site_host_limit = 253;
constexpr size_t site_label_limit = 63;

// A key text split at its site root.
struct site_address {
  // The root in its canonical form: "KSK@name", "CHK@body" or
  // "SSK@body/name", without "murkway:", "MSK@" or a path.
  std::string root;
  // What follows the root's first "//" (without it); empty without one.
  std::string rest;
  bool has_path = false;  // the key had a "//"
};

// The site root of key (as a gateway path names it after the map-key
// rewrite), in every form a key is written: "murkway:" and "MSK@" are
// dropped, a text without a type prefix is a KSK. None for an empty root or
// a root with a control byte.
std::optional<site_address> split_site_key(std::string_view key);
// True when key begins with a type prefix, "murkway:" or "MSK@": on a site's
// host such a path names another key, not a document of the site.
bool names_a_key(std::string_view key);

// The digest label of root.
std::string site_digest(std::string_view root);
// The host of root: the full form, or the digest form when that would be
// longer than site_host_limit (is_digest_form then tells).
std::string site_host_of(std::string_view root);
bool is_digest_form(std::string_view host);

// What a host names: a root (full form), a digest (digest form), or none
// when host is not a site host. Case-blind; a full form must be exactly the
// one site_host_of makes (its labels, its digest), so that no root has two
// hosts and no host borrows another root's digest label.
struct site_host {
  std::string root;    // the full form's root; empty for the digest form
  std::string digest;  // always set
};
std::optional<site_host> parse_site_host(std::string_view host);

#endif  // MURK_GATEWAY_SITE_ORIGIN_H
