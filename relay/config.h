// The configuration file: reads .murkgaterc from the program's folder once,
// before anything is bound, into the settings of request/settings.h.
#ifndef MURK_RELAY_CONFIG_H
#define MURK_RELAY_CONFIG_H

#include <string>

#include "request/settings.h"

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
// as lines), records every directive for the status page and applies the
// recognised ones. Returns 0; -1 after printing the reason to log_stream when
// the file cannot be opened or holds unrecognised directives (each reported
// with its line number; every line is read first).
int read_config_file(const std::string& path);

#endif  // MURK_RELAY_CONFIG_H
