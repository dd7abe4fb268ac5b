// Key URIs: brings a key text ("murkway:" prefix, "MSK@", SSK/CHK/KSK forms,
// "//" path parts) into one KeyUri record with the canonical URI sent to the
// node. Pure functions; safe from any thread.
#ifndef MURK_NODELIB_KEY_URI_H
#define MURK_NODELIB_KEY_URI_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mwp {

enum class KeyKind { SSK, CHK, KSK };

struct KeyUri {
  KeyKind kind = KeyKind::KSK;
  std::string keyBody;    // after the type prefix; SSK: before the first "/"
  std::string docName;    // SSK: after the first "/"; else empty
  std::string canonical;  // "SSK@body/name", "CHK@body" or "KSK@body"
  int partCount = 0;
  std::vector<std::string> parts;  // the "//" path parts, in order
};

// Parses a key text. Never fails; over-long fields are cut to their limits
// (key body and document name 127, canonical 255 characters).
std::unique_ptr<KeyUri> mwpParseUri(std::string_view text);
// Releases a parsed key (the record owns its parts). Null: no-op.
void mwpReleaseUri(std::unique_ptr<KeyUri>& uri);

}  // namespace mwp

#endif  // MURK_NODELIB_KEY_URI_H
