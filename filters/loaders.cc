// The loader table, the record sweep and the status page parts. The rule
// files themselves are not read yet: no loader is registered for them, and
// the status page parts stay empty.
#include "filters/loaders.h"

#include "relay/parsers.h"
#include "relay/proxy.h"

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

void sweep_records() {
  for (rule_file* version = version_chain.next.get(); version != nullptr;
       version = version->next.get()) {
    version->active = 0;
  }

  connection_state* previous = &client_list;
  while (connection_state* record = previous->next.get()) {
    // Acquire: pairs with the connection thread's last write, so everything
    // it did to the record is complete before the record is released.
    if (record->active.load(std::memory_order_acquire) != 0) {
      for (rule_file* used : {record->acl_file, record->block_file,
                              record->cookie_file, record->trust_file,
                              record->forward_file}) {
        if (used != nullptr) used->active = 1;
      }
      previous = record;
    } else {
      // Moving the link out of the record releases the record.
      previous->next = std::move(record->next);
    }
  }

  rule_file* before = &version_chain;
  while (rule_file* version = before->next.get()) {
    if (version->active == 0 && version->unloader != nullptr) {
      version->unloader(version->contents);
      before->next = std::move(version->next);
    } else {
      before = version;
    }
  }
}

void build_status_head(int, char**) {}

void record_config_option(const char*, const char*) {}

void build_status_tail() {}
