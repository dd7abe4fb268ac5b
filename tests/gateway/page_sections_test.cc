// The gateway page's leak-check part: cut out without the directive, kept
// (without its markers) with it, whatever the pieces the page is read in;
// the shipped page frames the check only with the directive.
#include "gateway/page_sections.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gateway/send.h"
#include "gateway/serve.h"
#include "gateway/settings.h"
#include "tests/gateway/fake_node.h"
#include "tests/support/process.h"

namespace {

std::string cut(const std::string& page, bool keep, size_t piece) {
  page_section_cutter cutter(keep);
  std::string out;
  for (size_t at = 0; at < page.size(); at += piece) out += cutter.take(page.substr(at, piece));
  return out + cutter.finish();
}

TEST(PageSections, CutInAnyPieces) {
  struct Case {
    const char* page;
    const char* without;  // leak-check off
    const char* with;     // leak-check on
  };
  const Case cases[] = {
      {"<p>a</p>\n", "<p>a</p>\n", "<p>a</p>\n"},
      {"a<!-- leak-check -->B<!-- /leak-check -->c", "ac", "aBc"},
      {"<!-- leak-check -->1<!-- /leak-check -->x<!-- leak-check -->2<!-- /leak-check -->",
       "x", "1x2"},
      // A part left open runs to the end; an end marker alone goes out.
      {"a<!-- leak-check -->B</html>", "a", "aB</html>"},
      {"a<!-- /leak-check -->b", "a<!-- /leak-check -->b", "a<!-- /leak-check -->b"},
      // Near misses are text.
      {"<!-- leak-check --<!-- leak-checks -->", "<!-- leak-check --<!-- leak-checks -->",
       "<!-- leak-check --<!-- leak-checks -->"},
      {"<!-- <!-- leak-check -->x<!-- /leak-check <!-- /leak-check -->!", "<!-- !",
       "<!-- x<!-- /leak-check !"},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {1, 2, 7, 19, 20, 1024}) {
      SCOPED_TRACE(std::string(c.page) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(c.without, cut(c.page, false, piece));
      EXPECT_EQ(c.with, cut(c.page, true, piece));
    }
  }
}

// The shipped gateway page, as the gateway sends it.
std::string shipped_page(bool leak_check) {
  gateway_settings settings;
  set_gateway_page(&settings, (murk_test::source_dir() + "/conf/gateway.html").c_str());
  settings.leak_check = leak_check ? 1 : 0;
  install_gateway_settings(std::make_shared<const gateway_settings>(std::move(settings)));
  std::string path;
  testing::internal::CaptureStdout();
  const std::string answer = gateway_test::answer_of([&](int fd) {
    browser_link browser{fd};
    return gateway_serve("murk", path.data(), nullptr, &browser, *current_gateway_settings());
  });
  testing::internal::GetCapturedStdout();
  install_gateway_settings(std::make_shared<const gateway_settings>());
  return answer;
}

// Without the directive "leak-check" is a key: a frame or link of it would
// make the browser ask the node for KSK@leak-check.
TEST(PageSections, TheShippedPageFramesTheCheckOnlyWithItsDirective) {
  const std::string off = shipped_page(false);
  const std::string on = shipped_page(true);
  EXPECT_EQ(std::string::npos, off.find("leak-check\"")) << off;
  EXPECT_EQ(std::string::npos, off.find("Leak check"));
  EXPECT_NE(std::string::npos, on.find("<iframe src=\"/leak-check\""));
  EXPECT_EQ(std::string::npos, on.find(leak_check_section_begin));
  // The rest of the page is the same.
  EXPECT_NE(std::string::npos, off.find("</html>"));
  EXPECT_LT(off.size(), on.size());
  EXPECT_EQ(off.substr(0, 600), on.substr(0, 600));
}

}  // namespace
