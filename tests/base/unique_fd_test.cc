// The descriptor owner: exactly one close, whoever ends up holding it.
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace base {
namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A pipe whose ends the test closes itself if an owner did not.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() { EXPECT_EQ(0, pipe(ends)); }
  ~Pipe() {
    for (int fd : ends) {
      if (is_open(fd)) close(fd);
    }
  }
};

TEST(UniqueFd, ClosesOnceWhenTheLastHolderGoes) {
  Pipe p;
  {
    unique_fd first(p.ends[0]);
    unique_fd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(p.ends[0], second.get());
    unique_fd third;
    third = std::move(second);
    EXPECT_TRUE(is_open(p.ends[0]));
  }
  EXPECT_FALSE(is_open(p.ends[0]));
}

TEST(UniqueFd, MoveAssignmentClosesWhatTheTargetHeld) {
  Pipe p;
  unique_fd read_end(p.ends[0]);
  unique_fd write_end(p.ends[1]);
  read_end = std::move(write_end);
  EXPECT_FALSE(is_open(p.ends[0]));
  EXPECT_EQ(p.ends[1], read_end.get());
  unique_fd& same = read_end;
  read_end = std::move(same);  // a self-move keeps the descriptor
  EXPECT_TRUE(is_open(p.ends[1]));
}

TEST(UniqueFd, ReleaseAndResetHandOwnershipOver) {
  Pipe p;
  unique_fd owner(p.ends[0]);
  EXPECT_EQ(p.ends[0], owner.release());
  EXPECT_EQ(-1, owner.get());
  owner.reset(p.ends[1]);
  owner.reset(p.ends[1]);  // taking the same descriptor again must not close it
  EXPECT_TRUE(is_open(p.ends[1]));
  owner.reset();
  EXPECT_FALSE(is_open(p.ends[1]));
  EXPECT_TRUE(is_open(p.ends[0]));  // released: still the test's
}

}  // namespace
}  // namespace base
