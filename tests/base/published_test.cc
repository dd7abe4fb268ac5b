// A published value read by refresh: a holder keeps what it has while no
// store came, and gets every store's value at its next refresh, also while
// other threads store and refresh at once (the suite runs under
// ThreadSanitizer too).
#include "base/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(Published, RefreshKeepsTheHeldValueUntilAStoreAndThenTakesTheNewOne) {
  base::published<int> value(std::make_shared<const int>(1));
  std::shared_ptr<const int> held;
  uint64_t seen = 0;
  value.refresh(&held, &seen);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, 1);
  const int* first = held.get();
  const long holders = held.use_count();
  value.refresh(&held, &seen);
  EXPECT_EQ(held.get(), first);
  EXPECT_EQ(held.use_count(), holders);

  value.store(std::make_shared<const int>(2));
  value.refresh(&held, &seen);
  EXPECT_EQ(*held, 2);
  // A holder that gave its value away (moved it on) loads again.
  std::shared_ptr<const int> moved = std::move(held);
  value.refresh(&held, &seen);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, 2);
}

TEST(Published, ReadersThatRefreshWhileAWriterStoresEndWithItsLastValue) {
  base::published<int> value(std::make_shared<const int>(0));
  constexpr int stores = 2000;
  std::atomic<bool> written{false};
  std::vector<std::thread> readers;
  std::vector<int> last(4, -1);
  for (size_t r = 0; r < last.size(); ++r) {
    readers.emplace_back([&, r] {
      std::shared_ptr<const int> held;
      uint64_t seen = 0;
      int before = 0;
      bool done = false;
      do {
        done = written.load();
        value.refresh(&held, &seen);
        // Values only grow: a refresh never goes back to an older one.
        EXPECT_GE(*held, before);
        before = *held;
      } while (!done);
      last[r] = *held;
    });
  }
  for (int i = 1; i <= stores; ++i) value.store(std::make_shared<const int>(i));
  written = true;
  for (std::thread& reader : readers) reader.join();
  for (const int got : last) EXPECT_EQ(got, stores);
}

}  // namespace
