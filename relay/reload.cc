// The reload thread and the reload itself: read, check whole, keep what
// waits for a restart, install.
#include "relay/reload.h"

#include <pthread.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "relay/rule_check.h"
#include "request/log.h"

namespace {

sigset_t reload_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, reload_signal);
  return set;
}

void* reload_thread_main(void* argument) {
  const std::unique_ptr<std::string> path(static_cast<std::string*>(argument));
  const sigset_t set = reload_signal_set();
  for (;;) {
    int taken = 0;
    if (sigwait(&set, &taken) != 0) continue;
    reload_settings(*path);
  }
  return nullptr;
}

}  // namespace

void block_reload_signal() {
  const sigset_t set = reload_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int start_reload_thread(const std::string& path) {
  auto argument = std::make_unique<std::string>(path);
  if (base::start_thread(reload_thread_main, argument.get()) != 0) return -1;
  argument.release();  // the thread's now
  return 0;
}

int reload_settings(const std::string& path) {
  const std::shared_ptr<const settings> running = current_settings();
  auto fresh = std::make_shared<settings>(start_values(*running));
  bool sound = read_config_file(path, fresh.get()) == 0;
  // What waits for a restart goes back first: a rule file added now is not
  // loaded, so it need not be readable yet.
  const std::vector<std::string> kept =
      sound ? keep_start_only_settings(fresh.get(), *running) : std::vector<std::string>{};
  sound = sound && rule_file_errors(fresh->relay) == 0;
  if (!sound) {
    log_printf("%s: the settings in force stay: '%s' has errors\n", program_name,
               path.c_str());
    return -1;
  }
  if (!kept.empty()) {
    std::string words;
    for (const std::string& word : kept) {
      if (!words.empty()) words += ", ";
      words += word;
    }
    log_printf("%s: %s changed in '%s': in force from the next start\n", program_name,
               words.c_str(), path.c_str());
  }
  install_settings(std::move(fresh));
  log_printf("%s: settings reloaded from '%s'\n", program_name, path.c_str());
  return 0;
}
