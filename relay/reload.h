// Reloading .murkgaterc while the relay runs: the reload signal (SIGUSR1;
// SIGHUP still ends the program, as it ends any console program whose
// terminal closes) makes a thread of its own read the file into a new
// record, which replaces the one in force only when the whole file and the
// rule files it names are sound. Requests already running keep the
// settings they took; the next request line takes the new ones.
//
// Threads: the reload thread is the only one that takes the signal; it
// reads the file with no lock held and installs the record atomically
// (relay/config.h). The rule files themselves are reloaded by their
// loaders on the accept thread, as their modification times change.
#ifndef MURK_RELAY_RELOAD_H
#define MURK_RELAY_RELOAD_H

#include <signal.h>

#include <string>

#include "relay/config.h"

constexpr int reload_signal = SIGUSR1;

// Blocks reload_signal in the calling thread and in every thread it starts
// from now on, so that it only reaches the reload thread. Call on the main
// thread before any other thread starts.
void block_reload_signal();

// Starts the thread that waits for reload_signal and then calls
// reload_settings(path), once per signal. Returns 0, or -1 with errno set.
int start_reload_thread(const std::string& path);

// Reads path into a new record started from the one in force (the command
// line's parts) and installs it when the file has no error and every rule
// file it names reads and parses (relay/rule_check.h). Settings read at start only keep their running
// values, and one log line names their directives. Every error is logged
// with its line number, and the running settings stay. Returns 0 when the
// new record was installed, -1 when the running one stays.
int reload_settings(const std::string& path);

#endif  // MURK_RELAY_RELOAD_H
