// The configuration file: reads .murkgaterc into a settings record through
// one table of directives, and keeps the record in force, which a reload
// replaces whole.
//
// Threads: a record is filled on one thread and never changed once
// installed. Any thread may take the record in force with current_settings
// and keep it as long as it likes; install_settings swaps it atomically.
#ifndef MURK_RELAY_CONFIG_H
#define MURK_RELAY_CONFIG_H

#include <memory>
#include <string>
#include <vector>

#include "gateway/settings.h"
#include "request/settings.h"

// One loaded configuration: each floor's record. A request reads the one in
// force as its request line arrived: the relay's part through
// connection_state::settings, the gateway's through route_request::settings
// (both taken in relay/relay_connection.cc).
struct settings {
  relay_settings relay;
  gateway_settings gateway;
};

// The directive word and value of one configuration line: the line is cut at
// its first "#", CR or LF; the word is the first run of non-blanks, lower
// cased; the value is the rest after blanks, without trailing blanks. An
// empty word means a blank or comment line.
struct config_line {
  std::string word;
  std::string value;
};
config_line split_config_line(const char* line);

// Reads the file at path line by line (pieces of at most 511 characters count
// as lines) into *into, which holds the values to start from (start_values),
// records every directive line in into->relay.config_options and finishes
// the record (the vanilla wafer). Returns 0; -1 after printing every reason
// to log_stream when the file cannot be opened or read, or holds unrecognised
// directives or bad values (each reported with its line number; every line
// is read first). *into is not to be installed after -1.
int read_config_file(const std::string& path, settings* into);

// What a configuration read starts from: the defaults, and what the command
// line gave running (the gateway page, the node shown on the status page,
// the split-file threads).
settings start_values(const settings& running);

// Registers the loader of every rule file record names, in this order:
// cookie file, block file, trust file, forward file, access control list.
void register_rule_loaders(const relay_settings& record);

// The words of every directive the file may hold, in table order.
std::vector<std::string> directive_words();

// The record in force: the defaults until one is installed. Never null.
std::shared_ptr<const settings> current_settings();
// Makes record the one in force for every request that starts from now on:
// the log's debug bits, its relay part (request/settings.h), its gateway
// part with the node library's deadlines (gateway/settings.h), then the
// whole. Requests running keep the record they took; one whose line arrives
// while the parts are swapped may pair the new relay part with the old
// gateway part, never a part half written.
void install_settings(std::shared_ptr<const settings> record);

// The directives whose settings are read once, at start (the listen address,
// single-threaded service, the log and jar files, the console, the
// connection cap, and whether each rule file is configured at all): where
// fresh differs from running in one of them, fresh gets running's value.
// Returns the words of the directives so kept, in table order.
std::vector<std::string> keep_start_only_settings(settings* fresh, const settings& running);

#endif  // MURK_RELAY_CONFIG_H
