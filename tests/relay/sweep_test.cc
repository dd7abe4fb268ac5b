// The record sweep: finished connections leave client_list, running ones
// stay, whatever their order.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "relay/records.h"

namespace {

void push_record(int marker, int active) {
  auto record = std::make_unique<connection_state>();
  record->client_socket = marker;
  record->active.store(active);
  record->next = std::move(client_list.next);
  client_list.next = std::move(record);
}

std::vector<int> markers() {
  std::vector<int> out;
  for (connection_state* r = client_list.next.get(); r != nullptr; r = r->next.get()) {
    out.push_back(r->client_socket);
  }
  return out;
}

TEST(SweepRecords, ReleasesFinishedRecordsOnly) {
  push_record(1, 0);
  push_record(2, 1);
  push_record(3, 0);
  push_record(4, 0);
  push_record(5, 1);
  sweep_records();
  EXPECT_EQ((std::vector<int>{5, 2}), markers());

  client_list.next->active.store(0);
  sweep_records();
  EXPECT_EQ((std::vector<int>{2}), markers());
  client_list.next->active.store(0);
  sweep_records();
  EXPECT_TRUE(markers().empty());
  sweep_records();
}

}  // namespace
