// Key URIs as the node judges them, and the digests behind CHK and generated
// SSK names. The client library canonicalises keys before sending; the node
// only accepts "SSK@body/name", "CHK@body" and "KSK@body" (a leading
// "murkway:" tolerated) and rejects the rest with a reason.
#ifndef MURK_NODE_KEYS_H
#define MURK_NODE_KEYS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murknode {

enum class key_kind { ssk, chk, ksk };

struct node_key {
  key_kind kind = key_kind::ksk;
  std::string body;        // after "XXK@"; for an SSK the part before "/"
  std::string name;        // SSK only: after the first "/"
  bool has_slash = false;  // SSK only: a "/" was present
  std::string canonical;   // "SSK@body/name", "CHK@body" or "KSK@body"
};

// Splits a URI into its parts. The body may be empty here (a CHK or SSK
// being inserted has none); get and put decide what they accept. nullopt
// with *reason set for an unknown key type or control bytes in the text.
std::optional<node_key> parse_node_key(std::string_view uri, std::string* reason);

// URL-safe base64 ("-" and "_") without padding.
std::string base64url(const unsigned char* bytes, size_t length);

// A running SHA-256 over the bytes of a key being inserted, whose result
// names a CHK: the metadata length as 8 big-endian bytes, then metadata and
// data as they arrive.
class content_digest {
 public:
  content_digest();
  ~content_digest();
  content_digest(const content_digest&) = delete;
  content_digest& operator=(const content_digest&) = delete;

  // False when the digest could not be set up (libcrypto failure).
  bool ready() const { return ready_; }
  void start(uint64_t metadata_length);
  void add(const char* bytes, size_t length);
  // The key body: base64url of the 32-byte digest (43 characters). Empty on
  // a libcrypto failure.
  std::string finish();

 private:
  struct context;
  std::unique_ptr<context> context_;
  bool ready_ = false;
};

// The body of a CHK for this content in one call.
std::string chk_body(std::string_view metadata, std::string_view data);

// A fresh SSK key pair: a random private key and the public key derived from
// it, both base64url. false when libcrypto has no randomness to give.
bool make_ssk_pair(std::string* public_key, std::string* private_key);

// SHA-256 of text as 64 lower-case hex digits (the store names files so).
std::string sha256_hex(std::string_view text);

}  // namespace murknode

#endif  // MURK_NODE_KEYS_H
