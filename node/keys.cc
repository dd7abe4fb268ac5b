// Key URIs as the node judges them, and SHA-256 digests through libcrypto
// for CHK bodies, generated SSK names and store file names.
#include "node/keys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/printable.h"

namespace murknode {

namespace {

// Splits a key URI into kind, body, name and canonical text, and separately turns bytes into key
// bodies and file names through SHA-256. A content_digest is used in the order start, add, finish,
// with its ready flag carrying a failure from one step to the next; chk_body runs that sequence
// over content held in memory. base64url spells the digests and both halves of an SSK pair. A
// libcrypto failure comes back as an empty string or false.
constexpr std::string_view scheme_prefix = "murkway:";
constexpr size_t digest_bytes = 32;

struct md_context_free {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using md_context_ptr = std::unique_ptr<EVP_MD_CTX, md_context_free>;

// out needs room for 32 bytes; text may hold binary data, since its size is passed along.
bool sha256(std::string_view text, unsigned char* out) {
  unsigned int length = 0;
  return EVP_Digest(text.data(), text.size(), out, &length, EVP_sha256(), nullptr) == 1 &&
         length == digest_bytes;
}

}  // namespace

std::optional<node_key> parse_node_key(std::string_view uri, std::string* reason) {
  if (uri.substr(0, scheme_prefix.size()) == scheme_prefix) {
    uri.remove_prefix(scheme_prefix.size());
  }
  for (char c : uri) {
    if (base::is_control_byte(c)) {
      *reason = "control character in key";
      return std::nullopt;
    }
  }
  node_key key;
  const std::string_view type = uri.substr(0, 4);
  if (type == "SSK@") {
    key.kind = key_kind::ssk;
  } else if (type == "CHK@") {
    key.kind = key_kind::chk;
  } else if (type == "KSK@") {
    key.kind = key_kind::ksk;
  } else {
    *reason = "unknown key type (expected SSK@, CHK@ or KSK@)";
    return std::nullopt;
  }
  std::string_view rest = uri.substr(4);
  if (key.kind == key_kind::ssk) {
    const size_t slash = rest.find('/');
    key.has_slash = slash != std::string_view::npos;
    key.body = std::string(rest.substr(0, slash));
    if (key.has_slash) key.name = std::string(rest.substr(slash + 1));
    key.canonical = "SSK@" + key.body + (key.has_slash ? "/" : "") + key.name;
  } else {
    key.body = std::string(rest);
    key.canonical = std::string(type) + key.body;
  }
  return key;
}

std::string base64url(const unsigned char* bytes, size_t length) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  // Rounds 4/3 of the length up: 32 bytes give 130 / 3 = 43 characters.
  text.reserve((length * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t group =
        (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    text += alphabet[(group >> 6) & 63];
    text += alphabet[group & 63];
  }
  // One leftover byte becomes two characters and two become three, the missing low bits being
  // zero. A 32-byte digest is ten full groups plus two bytes: 40 + 3 characters.
  if (length - i == 1) {
    const uint32_t group = uint32_t{bytes[i]} << 16;
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
  } else if (length - i == 2) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    text += alphabet[(group >> 6) & 63];
  }
  return text;
}

struct content_digest::context {
  md_context_ptr md{EVP_MD_CTX_new()};
};

content_digest::content_digest() : context_(std::make_unique<context>()) {}

content_digest::~content_digest() = default;

void content_digest::start(uint64_t metadata_length) {
  // A null context from the constructor is noticed here. Once ready_ is false, add does nothing
  // and finish returns "" until the next start.
  ready_ = context_->md && EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) == 1;
  unsigned char prefix[8];
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first: 258 ends in the bytes 1, 2. Hashing this length first gives
    // different names to equal bytes split differently between metadata and data.
    prefix[i] = static_cast<unsigned char>(metadata_length >> (56 - 8 * i));
  }
  if (ready_) ready_ = EVP_DigestUpdate(context_->md.get(), prefix, sizeof prefix) == 1;
}

void content_digest::add(const char* bytes, size_t length) {
  if (ready_ && length > 0) {
    ready_ = EVP_DigestUpdate(context_->md.get(), bytes, length) == 1;
  }
}

std::string content_digest::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ready_ || EVP_DigestFinal_ex(context_->md.get(), digest, &length) != 1 ||
      length != digest_bytes) {
    ready_ = false;
    return "";
  }
  // Finalising uses up the context, so a second finish without a new start returns "".
  ready_ = false;
  return base64url(digest, length);
}

std::string chk_body(std::string_view metadata, std::string_view data) {
  content_digest digest;
  digest.start(metadata.size());
  digest.add(metadata.data(), metadata.size());
  digest.add(data.data(), data.size());
  return digest.finish();
}

bool make_ssk_pair(std::string* public_key, std::string* private_key) {
  unsigned char secret[digest_bytes];
  unsigned char open[digest_bytes];
  // Both output strings are written only after the random bytes and the digest succeeded; on false
  // they are unchanged.
  if (RAND_bytes(secret, sizeof secret) != 1) return false;
  // The public half is a digest of the private one: this node never signs,
  // it only needs names that belong together.
  if (!sha256(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret), open)) {
    return false;
  }
  *private_key = base64url(secret, sizeof secret);
  *public_key = base64url(open, sizeof open);
  return true;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[digest_bytes];
  if (!sha256(text, digest)) return "";
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest_bytes);
  for (unsigned char byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

}  // namespace murknode
