// Editions: the keys a date-based redirect names over time. A redirect
// document names a target key, an offset and an increment; time is cut into
// periods of the increment, and the edition of a period is the target's key
// with the period's start in front of its name. Reading follows the current
// one (retrieval.h); a publisher inserts each period's edition there.
// Pure functions; safe from any thread.
#ifndef MURK_NODELIB_EDITIONS_H
#define MURK_NODELIB_EDITIONS_H

#include <string>

#include "nodelib/metadata.h"

namespace mwp {

// The fields of a date-based redirect document, numbers as read from their
// hexadecimal text.
struct MwpDateRedirect {
  std::string target;         // "DateRedirect.Target" as written
  long long offset = 0;       // "DateRedirect.Offset", 0 when absent
  long long increment = 86400;  // "DateRedirect.Increment", one day when absent
};

// Reads a date-based redirect's fields from document. False when it has no
// target value (*redirect is then unspecified).
bool mwpReadDateRedirect(const DocumentRecord* document, MwpDateRedirect* redirect);

// The start of the period that holds when (seconds since 1970, UTC):
// when - ((when - offset) remainder increment), the remainder taking the sign
// of when - offset. The increment must not be 0.
long long mwpEditionStart(const MwpDateRedirect& redirect, long long when);

// The key of the edition that starts at start: "KSK@%llx-body" for a KSK
// target, "SSK@body/%llx-name" for an SSK. Empty for a target that cannot be
// dated (a CHK).
std::string mwpEditionKey(const MwpDateRedirect& redirect, long long start);

// The metadata text of a date-based redirect to target (a canonical key)
// with increment, no offset.
std::string mwpDateRedirectMetadata(const std::string& target, long long increment);

// "2027-01-02 00:00:00 UTC" for a time in seconds since 1970.
std::string mwpUtcText(long long when);

}  // namespace mwp

#endif  // MURK_NODELIB_EDITIONS_H
