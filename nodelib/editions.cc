// Edition arithmetic, shared by the reading walk and by publishers, so that
// both name the same key for the same moment.
#include "nodelib/editions.h"

#include <cstdio>
#include <ctime>

#include "nodelib/internal.h"
#include "nodelib/key_uri.h"

namespace mwp {

bool mwpReadDateRedirect(const DocumentRecord* document, MwpDateRedirect* redirect) {
  const char* target = mwpGetField(document, "DateRedirect.Target");
  if (target == nullptr) return false;
  const char* offset = mwpGetField(document, "DateRedirect.Offset");
  const char* increment = mwpGetField(document, "DateRedirect.Increment");
  redirect->target = target;
  redirect->offset = offset != nullptr ? _mwpParseHex(offset) : 0;
  redirect->increment = increment != nullptr ? _mwpParseHex(increment) : 86400;
  return true;
}

long long mwpEditionStart(const MwpDateRedirect& redirect, long long when) {
  return when - (when - redirect.offset) % redirect.increment;
}

std::string mwpEditionKey(const MwpDateRedirect& redirect, long long start) {
  const auto parsed = mwpParseUri(redirect.target);
  char stamp[24];
  std::snprintf(stamp, sizeof stamp, "%llx", static_cast<unsigned long long>(start));
  if (parsed->canonical.compare(0, 4, "KSK@") == 0) {
    return "KSK@" + std::string(stamp) + "-" + parsed->keyBody;
  }
  if (parsed->canonical.compare(0, 4, "SSK@") == 0) {
    return "SSK@" + parsed->keyBody + "/" + stamp + "-" + parsed->docName;
  }
  return "";
}

std::string mwpDateRedirectMetadata(const std::string& target, long long increment) {
  char number[24];
  std::snprintf(number, sizeof number, "%llx", static_cast<unsigned long long>(increment));
  return "Version\nRevision=1\nEndPart\nDocument\nDateRedirect.Target=" + target +
         "\nDateRedirect.Increment=" + number + "\nEnd\n";
}

std::string mwpUtcText(long long when) {
  const std::time_t time = static_cast<std::time_t>(when);
  std::tm parts{};
  char text[64];
  if (gmtime_r(&time, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
    std::snprintf(text, sizeof text, "%lld", when);
  }
  return text;
}

}  // namespace mwp
