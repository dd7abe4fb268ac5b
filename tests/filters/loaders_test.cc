// The loader table: every registered loader runs, in slot order, for each
// connection.
#include "filters/loaders.h"

#include <gtest/gtest.h>

namespace {

int loader_calls = 0;
int good_loader(connection_state*) {
  ++loader_calls;
  return 0;
}
int bad_loader(connection_state*) {
  ++loader_calls;
  return -1;
}

TEST(RunLoaders, RunsAllAndOrsTheResultsUpToEightSlots) {
  EXPECT_EQ(0, run_loaders(nullptr));
  register_loader(bad_loader);
  for (int i = 0; i < 9; ++i) register_loader(good_loader);
  loader_calls = 0;
  EXPECT_EQ(-1, run_loaders(nullptr));
  EXPECT_EQ(8, loader_calls);
}

}  // namespace
