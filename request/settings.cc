// The relay's record in force, swapped whole when a configuration is
// installed.
#include "request/settings.h"

#include "base/program_dir.h"
#include "base/published.h"

namespace {

// Written by install_relay_settings (start-up, then the reload); read by
// every connection thread as its request line arrives.
base::published<relay_settings> relay_settings_in_force{
    std::make_shared<const relay_settings>()};

}  // namespace

FILE* jar_file = nullptr;

std::shared_ptr<const relay_settings> current_relay_settings() {
  return relay_settings_in_force.load();
}

void refresh_relay_settings(std::shared_ptr<const relay_settings>* held, uint64_t* seen) {
  relay_settings_in_force.refresh(held, seen);
}

void install_relay_settings(std::shared_ptr<const relay_settings> settings) {
  if (settings) relay_settings_in_force.store(std::move(settings));
}

std::shared_ptr<const relay_settings> relay_settings_for(const connection_state* csp) {
  if (csp != nullptr && csp->settings) return csp->settings;
  return current_relay_settings();
}

std::string setting_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  // The folder is looked up once: the loaders ask for every connection.
  static const std::string folder = base::program_dir();
  return folder + "/" + path;
}
