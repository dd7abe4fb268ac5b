// The folders stand in floors: main on the relay, the relay on the gateway
// and the filters, those on the request model, and everything on base; the
// node library on base alone; murknode and murkput beside, on base (murkput
// on the node library too). A source file that includes a header of a folder
// above its own, or beside it, would open a loop the link order cannot see.
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using namespace murk_test;

// Each folder of ours with the folders its files may include (its own too).
const std::map<std::string, std::set<std::string>> allowed = {
    {"base", {"base"}},
    {"request", {"request", "base"}},
    {"filters", {"filters", "request", "base"}},
    {"nodelib", {"nodelib", "base"}},
    {"gateway", {"gateway", "request", "nodelib", "base"}},
    {"relay", {"relay", "gateway", "filters", "request", "base"}},
    {"main", {"main", "relay", "gateway", "filters", "request", "nodelib", "base"}},
    {"node", {"node", "base"}},
    {"tools", {"tools", "nodelib", "base"}},
};

TEST(Layout, EachFolderIncludesOnlyTheFloorsBelowIt) {
  const std::regex include(R"(^\s*#\s*include\s+"([a-z_]+)/)");
  int files = 0;
  for (const auto& [folder, below] : allowed) {
    for (const auto& entry : std::filesystem::directory_iterator(source_dir() + "/" + folder)) {
      const std::string extension = entry.path().extension();
      if (extension != ".h" && extension != ".cc") continue;
      ++files;
      std::istringstream lines(read_file(entry.path()));
      std::string line;
      for (int number = 1; std::getline(lines, line); ++number) {
        std::smatch m;
        if (std::regex_search(line, m, include) && below.count(m[1]) == 0) {
          ADD_FAILURE() << folder << "/" << entry.path().filename().string() << ":" << number
                        << " includes " << m[1] << "/: " << line;
        }
      }
    }
  }
  EXPECT_GT(files, 0) << "no sources under " << source_dir();
}

}  // namespace
