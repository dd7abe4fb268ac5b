// The configuration check: the reader of a normal start and the rule-file
// check a reload runs, once, with nothing installed.
#include "main/check.h"

#include "relay/config.h"
#include "relay/rule_check.h"
#include "request/log.h"

int check_configuration(const command_line& options, const std::string& config_path) {
  log_printf("%s: checking '%s'\n", program_name, config_path.c_str());
  settings record;
  record.gateway.gateway_page_path = options.gateway_page_path;
  bool sound = read_config_file(config_path, &record) == 0;
  // The rule files the file names, bad lines or not: every error at once.
  // Each error names its file, a bad line its number too.
  if (rule_file_errors(record.relay) != 0) sound = false;
  if (sound) {
    log_printf("%s: '%s' and the rule files it names are sound\n", program_name,
               config_path.c_str());
    return 0;
  }
  log_printf("%s: '%s' or a rule file it names has errors\n", program_name,
             config_path.c_str());
  return 1;
}
