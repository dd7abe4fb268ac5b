// Where the relay's pages link for documentation, as the configuration
// decides it: with a status host its help pages (the fixed paths under
// http://NAME, the name escaped), without one the README of the build
// setting; the status host can be named on any line, after the directives
// it links.
#include <gtest/gtest.h>

#include <string>

#include "filters/status_page.h"
#include "relay/config.h"
#include "tests/support/process.h"

namespace {

settings read_text(const std::string& text) {
  murk_test::TempDir dir;
  murk_test::write_file(dir.file(".murkgaterc"), text);
  settings record = start_values(settings{});
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, read_config_file(dir.file(".murkgaterc"), &record));
  testing::internal::GetCapturedStdout();
  return record;
}

TEST(DocumentationLinks, FollowTheStatusHostWhereverItIsNamed) {
  const settings with = read_text("block-retries 2\nstatus-host murk-status\n");
  EXPECT_NE(std::string::npos,
            with.relay.config_options.find(
                "<a href=\"http://murk-status/ht/en/iqb2man.html#block-retries\">block-retries</a> 2"))
      << with.relay.config_options;
  EXPECT_EQ("http://murk-status", documentation_home(with.relay));

  const settings without = read_text("block-retries 2\n");
  EXPECT_NE(std::string::npos,
            without.relay.config_options.find("<a href=\"" + documentation_link("configuration-murkgaterc") +
                                              "\">block-retries</a> 2"))
      << without.relay.config_options;
  EXPECT_EQ(documentation_link(""), documentation_home(without.relay));

  // The name is the file's text: it stays inside its attribute.
  const settings odd = read_text("status-host a\"><b\nlogfile x.log\n");
  EXPECT_EQ(std::string::npos, odd.relay.config_options.find("\"><b")) << odd.relay.config_options;
  EXPECT_NE(std::string::npos,
            odd.relay.config_options.find("href=\"http://a&quot;&gt;&lt;b/ht/en/iqb2man.html#logfile\""))
      << odd.relay.config_options;
}

}  // namespace
