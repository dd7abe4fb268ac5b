// The growing receive buffer: memory follows the bytes that arrived, never
// the length announced, and the held bytes survive every growth.
#include "base/growing_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace base {
namespace {

// Records each allocation's size.
std::vector<int> allocations;
void* recording_allocate(int bytes) {
  allocations.push_back(bytes);
  return std::malloc(static_cast<size_t>(bytes));
}

class GrowingBuffer : public ::testing::Test {
 protected:
  void SetUp() override { allocations.clear(); }

  // Feeds text in pieces of at most piece bytes, as a socket would.
  static void feed(growing_buffer* buffer, const std::string& text, int piece) {
    size_t at = 0;
    while (at < text.size() && !buffer->full()) {
      int room = 0;
      char* space = buffer->space(&room);
      ASSERT_GE(room, 1);
      const int count = std::min({room, piece, static_cast<int>(text.size() - at)});
      std::memcpy(space, text.data() + at, static_cast<size_t>(count));
      buffer->added(count);
      at += static_cast<size_t>(count);
    }
  }
};

TEST_F(GrowingBuffer, AnnouncedLengthWithoutBytesCostsOnlyTheFirstBlock) {
  growing_buffer buffer(1 << 30, 16, 0, recording_allocate);
  EXPECT_EQ(nullptr, buffer.data());
  feed(&buffer, "abc", 3);
  EXPECT_EQ(std::vector<int>{16}, allocations);
  EXPECT_EQ(3, buffer.size());
}

TEST_F(GrowingBuffer, DoublesUpToTheLimitKeepingTheBytes) {
  std::string text;
  for (int i = 0; i < 100; ++i) text.push_back(static_cast<char>('a' + i % 26));
  growing_buffer buffer(100, 16, 1, recording_allocate);
  feed(&buffer, text, 7);
  EXPECT_TRUE(buffer.full());
  // 16, 32, 64, then the limit rather than 128; one spare byte each.
  EXPECT_EQ((std::vector<int>{17, 33, 65, 101}), allocations);
  ASSERT_EQ(100, buffer.size());
  EXPECT_EQ(text, std::string(buffer.data(), 100));
  buffer.data()[100] = '\0';  // the spare byte is the caller's
  const malloc_block block = buffer.release();
  EXPECT_EQ(text, std::string(block.get()));
  EXPECT_EQ(0, buffer.size());
  EXPECT_EQ(nullptr, buffer.data());
}

TEST_F(GrowingBuffer, LimitBelowTheFirstBlockIsAllocatedExactly) {
  growing_buffer buffer(5, 1 << 20, 0, recording_allocate);
  feed(&buffer, "hello", 5);
  EXPECT_EQ(std::vector<int>{5}, allocations);
  EXPECT_TRUE(buffer.full());
}

}  // namespace
}  // namespace base
