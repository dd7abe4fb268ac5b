// The host form of site roots: canonical roots, base32 labels and the
// SHA-256 digest label.
//
// Why this shape:
// - ".invalid" is a special-use name that resolvers answer as nonexistent
//   and do not forward, so a host of this form never reaches DNS or the
//   ordinary web, even with the proxy bypassed. ".localhost" and ".local"
//   are not used: browsers send those past their proxy (to loopback, to
//   multicast DNS). Chromium and Firefox both send "*.invalid" hosts to the
//   configured HTTP proxy like any other name (the browser tests show it).
// - Cookies: a page may set a cookie with a Domain attribute naming any
//   parent of its host that is not a public suffix. Both browsers take a
//   one-label name that is not in their public-suffix list ("invalid") as a
//   public suffix, so "Domain=invalid" is refused, while the label under it
//   is a registrable domain: a cookie for "DIGEST.invalid" reaches every
//   host below it. That label is therefore the root's digest, never a piece
//   of the root: two roots sharing a prefix (two sites of one SSK, two KSK
//   names) would otherwise share a cookie domain. The parse requires the
//   digest to be the root's own, so no page is served under another root's
//   digest label. (A suffix of two labels, such as "murk.invalid", would
//   make "murk.invalid" a cookie domain every site shares.)
// - Host names are case-blind: the root's bytes go into base32, which keeps
//   their case, in labels of at most 63 characters.
#include "gateway/site_origin.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace {

constexpr char base32_digits[] = "abcdefghijklmnopqrstuvwxyz234567";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string base32(const unsigned char* bytes, size_t count) {
  std::string out;
  out.reserve((count * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < count; ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(base32_digits[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(base32_digits[(buffer << (5 - bits)) & 31]);
  return out;
}

int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// The bytes of lower-case base32 text; none for another character. Left-over
// bits are dropped here: the caller's re-encoding tells a text that was not
// made by base32().
std::optional<std::string> unbase32(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = base32_value(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

bool is_digest_label(std::string_view label) {
  if (label.size() != site_digest_chars) return false;
  for (const char c : label) {
    if (base32_value(c) < 0) return false;
  }
  return true;
}

std::string full_host(std::string_view root) {
  const std::string data =
      base32(reinterpret_cast<const unsigned char*>(root.data()), root.size());
  std::string host;
  for (size_t at = 0; at < data.size(); at += site_label_limit) {
    host.append(data, at, site_label_limit);
    host.push_back('.');
  }
  host += site_digest(root);
  host += site_origin_suffix;
  return host;
}

}  // namespace

bool names_a_key(std::string_view key) {
  for (const std::string_view prefix : {"KSK@", "SSK@", "CHK@", "MSK@", "murkway:"}) {
    if (starts_with(key, prefix)) return true;
  }
  return false;
}

std::optional<site_address> split_site_key(std::string_view key) {
  if (starts_with(key, "murkway:")) key.remove_prefix(8);
  if (starts_with(key, "MSK@")) key.remove_prefix(4);
  site_address address;
  const size_t path = key.find("//");
  if (path != std::string_view::npos) {
    address.has_path = true;
    address.rest = std::string(key.substr(path + 2));
    key = key.substr(0, path);
  }
  if (starts_with(key, "SSK@") || starts_with(key, "CHK@") || starts_with(key, "KSK@")) {
    if (key.size() == 4) return std::nullopt;
    address.root = std::string(key);
  } else {
    if (key.empty()) return std::nullopt;
    address.root = "KSK@" + std::string(key);
  }
  for (const char c : address.root) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  return address;
}

std::string site_digest(std::string_view root) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int length = 0;
  EVP_Digest(root.data(), root.size(), sum.data(), &length, EVP_sha256(), nullptr);
  return base32(sum.data(), length).substr(0, site_digest_chars);
}

std::string site_host_of(std::string_view root) {
  std::string host = full_host(root);
  if (host.size() <= site_host_limit) return host;
  return site_digest(root) + std::string(site_origin_suffix);
}

bool is_digest_form(std::string_view host) {
  return host.size() == site_digest_chars + site_origin_suffix.size() &&
         is_digest_label(host.substr(0, site_digest_chars)) &&
         host.substr(site_digest_chars) == site_origin_suffix;
}

std::optional<site_host> parse_site_host(std::string_view host) {
  if (host.size() > site_host_limit) return std::nullopt;
  std::string lowered(host);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view name = lowered;
  if (name.size() <= site_origin_suffix.size() ||
      name.substr(name.size() - site_origin_suffix.size()) != site_origin_suffix) {
    return std::nullopt;
  }
  const std::string_view labels = name.substr(0, name.size() - site_origin_suffix.size());
  const size_t last_dot = labels.rfind('.');
  const std::string_view digest =
      last_dot == std::string_view::npos ? labels : labels.substr(last_dot + 1);
  if (!is_digest_label(digest)) return std::nullopt;
  site_host found;
  found.digest = std::string(digest);
  if (last_dot == std::string_view::npos) return found;

  std::string data;
  for (const char c : labels.substr(0, last_dot)) {
    if (c != '.') data.push_back(c);
  }
  std::optional<std::string> root = unbase32(data);
  if (!root || root->empty()) return std::nullopt;
  // Exactly the host this root gets: its labels, its digest, its length.
  if (full_host(*root) != name || name.size() > site_host_limit) return std::nullopt;
  const std::optional<site_address> address = split_site_key(*root);
  if (!address || address->has_path || address->root != *root) return std::nullopt;
  found.root = std::move(*root);
  return found;
}
