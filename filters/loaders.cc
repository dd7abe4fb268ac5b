// The loader table, the release of unused rule-file versions and the status
// page parts. The rule files themselves are not read yet: no loader is
// registered for them, and the status page parts stay empty.
#include "filters/loaders.h"

namespace {

constexpr int loader_slots = 8;
rule_loader loaders[loader_slots] = {};

// Sentinel of the chain of all rule-file versions; never a real version.
rule_file version_chain;

}  // namespace

void register_loader(rule_loader loader) {
  for (rule_loader& slot : loaders) {
    if (slot == nullptr) {
      slot = loader;
      return;
    }
  }
}

int run_loaders(connection_state* csp) {
  int result = 0;
  for (rule_loader loader : loaders) {
    if (loader == nullptr) break;
    result |= loader(csp);
  }
  return result;
}

void mark_rule_file_used(rule_file* version) { version->active = 1; }

void release_unused_rule_files() {
  rule_file* before = &version_chain;
  while (rule_file* version = before->next.get()) {
    if (version->active == 0 && version->unloader != nullptr) {
      version->unloader(version->contents);
      before->next = std::move(version->next);
    } else {
      version->active = 0;
      before = version;
    }
  }
}

void build_status_head(int, char**) {}

void record_config_option(const char*, const char*) {}

void build_status_tail() {}
