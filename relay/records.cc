// The record sweep: finished records leave client_list, and the versions the
// running ones refer to are marked before the filters release the rest.
#include "relay/records.h"

#include "filters/loaders.h"

connection_state client_list;

void sweep_records() {
  connection_state* previous = &client_list;
  while (connection_state* record = previous->next.get()) {
    // Acquire: pairs with the connection thread's last write, so everything
    // it did to the record is complete before the record is released.
    if (record->active.load(std::memory_order_acquire) != 0) {
      for (rule_file* used : {record->acl_file, record->block_file,
                              record->cookie_file, record->trust_file,
                              record->forward_file}) {
        if (used != nullptr) mark_rule_file_used(used);
      }
      previous = record;
    } else {
      // Moving the link out of the record releases the record.
      previous->next = std::move(record->next);
    }
  }
  release_unused_rule_files();
}
