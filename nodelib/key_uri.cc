// Key URIs: strips the optional "murkway:" and "MSK@" prefixes, cuts the "//"
// path into parts and classifies the key. The characters of a key body are
// the node's to judge; this unit only bounds the field lengths.
#include "nodelib/key_uri.h"

namespace mwp {

namespace {

constexpr size_t keyBodyLimit = 127;
constexpr size_t docNameLimit = 127;
constexpr size_t canonicalLimit = 255;

constexpr std::string_view schemePrefix = "murkway:";
constexpr std::string_view pathPrefix = "MSK@";
constexpr std::string_view pathSeparator = "//";

std::string _mwpCut(std::string_view text, size_t limit) {
  return std::string(text.substr(0, limit));
}

bool _mwpStartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::unique_ptr<KeyUri> mwpParseUri(std::string_view text) {
  auto uri = std::make_unique<KeyUri>();
  if (_mwpStartsWith(text, schemePrefix)) text.remove_prefix(schemePrefix.size());
  if (_mwpStartsWith(text, pathPrefix)) text.remove_prefix(pathPrefix.size());

  std::string_view key = text;
  const size_t pathStart = text.find(pathSeparator);
  if (pathStart != std::string_view::npos) {
    key = text.substr(0, pathStart);
    std::string_view path = text.substr(pathStart + pathSeparator.size());
    // Every separator yields one more part, so "a//" ends in an empty part.
    for (;;) {
      const size_t end = path.find(pathSeparator);
      uri->parts.emplace_back(path.substr(0, end));
      if (end == std::string_view::npos) break;
      path.remove_prefix(end + pathSeparator.size());
    }
  }

  std::string canonical;
  if (_mwpStartsWith(key, "SSK@")) {
    uri->kind = KeyKind::SSK;
    const std::string_view rest = key.substr(4);
    const size_t slash = rest.find('/');
    uri->keyBody = _mwpCut(rest.substr(0, slash), keyBodyLimit);
    if (slash == std::string_view::npos) {
      // No document name: the node is asked for "SSK@body" and judges it.
      canonical = "SSK@" + uri->keyBody;
    } else {
      uri->docName = _mwpCut(rest.substr(slash + 1), docNameLimit);
      canonical = "SSK@" + uri->keyBody + "/" + uri->docName;
    }
  } else if (_mwpStartsWith(key, "CHK@")) {
    uri->kind = KeyKind::CHK;
    uri->keyBody = _mwpCut(key.substr(4), keyBodyLimit);
    canonical = "CHK@" + uri->keyBody;
  } else {
    uri->kind = KeyKind::KSK;
    if (_mwpStartsWith(key, "KSK@")) key.remove_prefix(4);
    uri->keyBody = _mwpCut(key, keyBodyLimit);
    canonical = "KSK@" + uri->keyBody;
  }
  uri->canonical = _mwpCut(canonical, canonicalLimit);
  uri->partCount = static_cast<int>(uri->parts.size());
  return uri;
}

void mwpReleaseUri(std::unique_ptr<KeyUri>& uri) { uri.reset(); }

}  // namespace mwp
