// The record sweep: finished connections leave client_list, running ones
// stay, whatever their order.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "relay/records.h"

namespace {

void push_record(uint32_t marker, int active) {
  auto record = std::make_unique<connection_state>();
  record->client_addr = marker;
  record->active.store(active);
  record->next = std::move(client_list.next);
  client_list.next = std::move(record);
}

std::vector<int> markers() {
  std::vector<int> out;
  for (connection_state* r = client_list.next.get(); r != nullptr; r = r->next.get()) {
    out.push_back(static_cast<int>(r->client_addr));
  }
  return out;
}

TEST(SweepRecords, ReleasesFinishedRecordsOnly) {
  push_record(1, 0);
  push_record(2, 1);
  push_record(3, 0);
  push_record(4, 0);
  push_record(5, 1);
  // The list is 5, 4, 3, 2, 1 with 5 and 2 active, so the sweep must unlink two neighbours (4 and
  // 3) and the tail (1).
  sweep_records();
  EXPECT_EQ((std::vector<int>{5, 2}), markers());

  // Now the head itself is finished, so client_list.next has to change.
  client_list.next->active.store(0);
  sweep_records();
  EXPECT_EQ((std::vector<int>{2}), markers());
  client_list.next->active.store(0);
  sweep_records();
  EXPECT_TRUE(markers().empty());
  sweep_records();
}

// A record let go with its sockets still open (a path that forgot them)
// closes them when the sweep releases it, and only then.
TEST(SweepRecords, ReleasedRecordClosesTheSocketsItStillHolds) {
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  push_record(7, 1);
  client_list.next->client_socket.reset(ends[0]);
  client_list.next->server_socket.reset(ends[1]);
  sweep_records();
  EXPECT_NE(-1, fcntl(ends[0], F_GETFD));
  EXPECT_NE(-1, fcntl(ends[1], F_GETFD));

  client_list.next->active.store(0);
  sweep_records();
  EXPECT_TRUE(markers().empty());
  errno = 0;
  EXPECT_EQ(-1, fcntl(ends[0], F_GETFD));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, fcntl(ends[1], F_GETFD));
}

}  // namespace
