// "murkgate --check": reads .murkgaterc and every rule file it names, as
// start-up would, reports every error, and ends without contacting the node.
#ifndef MURK_MAIN_CHECK_H
#define MURK_MAIN_CHECK_H

#include <string>

#include "main/startup.h"

// Reads config_path into a record started from options and reads every rule
// file it names (relay/rule_check.h), printing to standard output the configuration's name, every
// error (the configuration's with their line numbers, the rule files' with
// their names), then one line for the outcome. Returns the exit status: 0 when everything was sound, else 1.
int check_configuration(const command_line& options, const std::string& config_path);

#endif  // MURK_MAIN_CHECK_H
