// The levelled log on standard output: a line is written when its level is
// at most the verbosity, formatted whole and written in one call, so lines of
// different threads never mix. Which level a message gets is the caller's.
//
// Threads: mwpSetVerbosity is called once at start-up; mwpLog from any thread.
#ifndef MURK_BASE_LOG_H
#define MURK_BASE_LOG_H

namespace base {

// Levels of mwpLog.
constexpr int mwpLogError = 0;
constexpr int mwpLogCritical = 1;
constexpr int mwpLogNormal = 2;
constexpr int mwpLogVerbose = 3;

// The verbosity threshold: a message is written when its level is at most
// this (default 1).
void mwpSetVerbosity(int verbosity);
int mwpVerbosity();

// When level <= the verbosity: formats the text (cut at 65535 bytes) and
// writes it plus a newline to standard output in one call, then flushes.
// Nothing is formatted otherwise. Returns 0.
[[gnu::format(printf, 2, 3)]] int mwpLog(int level, const char* format, ...);

}  // namespace base

#endif  // MURK_BASE_LOG_H
