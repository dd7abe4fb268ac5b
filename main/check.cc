// The configuration check: the reader and the rule-file loaders of a normal
// start, run once on the main thread; the process ends right after, so what
// the loaders keep does not matter.
#include "main/check.h"

#include <memory>

#include "filters/loaders.h"
#include "relay/config.h"
#include "request/log.h"

int check_configuration(const command_line& options, const std::string& config_path) {
  log_printf("%s: checking '%s'\n", program_name, config_path.c_str());
  auto record = std::make_shared<settings>();
  record->gateway.gateway_page_path = options.gateway_page_path;
  bool sound = read_config_file(config_path, record.get()) == 0;
  // The rule files the file names, bad lines or not: every error at once.
  // The loaders read the paths from the record installed.
  install_settings(record);
  // Each loader's message names its file.
  register_rule_loaders(record->relay);
  if (run_loaders() != 0) sound = false;
  if (sound) {
    log_printf("%s: '%s' and the rule files it names are sound\n", program_name,
               config_path.c_str());
    return 0;
  }
  log_printf("%s: '%s' or a rule file it names has errors\n", program_name,
             config_path.c_str());
  return 1;
}
