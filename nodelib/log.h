// The node library's levelled log: mwpLog writes a line to standard output
// when its level is at most the verbosity ("-v"). The gateway logs through it
// too; the lines are base's levelled log, which the relay writes through by
// its own names.
//
// Threads: mwpSetVerbosity is called once at start-up; mwpLog from any thread.
#ifndef MURK_NODELIB_LOG_H
#define MURK_NODELIB_LOG_H

#include "base/log.h"

namespace mwp {

// Levels of mwpLog.
constexpr int mwpLogError = base::log_level_error;
constexpr int mwpLogCritical = base::log_level_critical;
constexpr int mwpLogNormal = base::log_level_normal;
constexpr int mwpLogVerbose = base::log_level_verbose;

// The verbosity threshold, default 1: 0 silent, 1 critical, 2 normal, 3
// verbose, 4 debug. Shared with the relay's levelled lines.
void mwpSetVerbosity(int verbosity);
int mwpVerbosity();

// When level <= the verbosity: formats the text (cut at 65535 bytes) and
// writes it plus a newline to standard output in one call. Returns 0.
[[gnu::format(printf, 2, 3)]] int mwpLog(int level, const char* format, ...);

}  // namespace mwp

#endif  // MURK_NODELIB_LOG_H
