// The program's folder: what configuration and pages are found beside.
#include "base/program_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/process.h"

namespace base {
namespace {

TEST(ProgramDir, IsTheFolderOfTheRunningProgram) {
  char* expected = realpath((murk_test::build_dir() + "/tests").c_str(), nullptr);
  ASSERT_NE(nullptr, expected);
  EXPECT_EQ(expected, program_dir());
  std::free(expected);
}

}  // namespace
}  // namespace base
