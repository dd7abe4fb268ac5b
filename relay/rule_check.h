// Checking the rule files a configuration names before it is used: each
// must open and read as a file, and every line of the forward file and the
// access list must parse (the only kinds whose lines can fail a load).
// Nothing loaded here is kept: the loaders read the files again when they
// take them into force.
#ifndef MURK_RELAY_RULE_CHECK_H
#define MURK_RELAY_RULE_CHECK_H

#include "request/settings.h"

// Logs every problem of every rule file record names: a file that cannot be
// opened or read ("%s: can't read <directive> '<path>': " and the error
// text), and each line that fails to parse ("%s: bad line in <directive>
// '<path>' at line number N: " and the error text, then the line as read).
// Returns the count of problems. Any thread; blocks on the files (and on the
// resolver for the access list's host names).
int rule_file_errors(const relay_settings& record);

#endif  // MURK_RELAY_RULE_CHECK_H
