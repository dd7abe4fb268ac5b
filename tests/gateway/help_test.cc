// The help page: the README's Markdown as HTML with an id on every heading
// and on the list item of every directive, the alias anchors of the fixed
// documentation paths, the paths that answer, and a README that is missing.
#include "gateway/help.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HeadingAnchor, KeepsLettersDigitsAndDashesAndMakesBlanksDashes) {
  struct Case {
    const char* text;
    const char* anchor;
  };
  const Case cases[] = {
      {"murkgate's pages", "murkgates-pages"},
      {"Configuration: .murkgaterc", "configuration-murkgaterc"},
      {"Try it: two commands", "try-it-two-commands"},
      {"murkput: putting content into a node", "murkput-putting-content-into-a-node"},
      {"Every directive", "every-directive"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.anchor, heading_anchor(c.text)) << c.text;
}

TEST(RenderHelp, HeadingsAndDirectiveItemsGetAnchors) {
  const std::string html = render_help(
      "# murkgate\n\n## murkgate's pages\n\ntext *em*\n\n## Notes & `code`\n\n## Notes & code\n\n"
      "- `logfile` PATH: a file\n- `debug` N: traces\n- plain item\n- `Not A Word`\n\nbetween\n\n"
      "- `logfile` again\n\n* `loose` first\n\n* `two`\n\n<script>alert(1)</script>\n");
  EXPECT_TRUE(holds(html, "<h1 id=\"murkgate\">murkgate</h1>")) << html;
  // The fixed path /ht/en/iqb2faq.html#show opens at murkgate's pages.
  EXPECT_TRUE(holds(html, "<a id=\"show\"></a>\n<h2 id=\"murkgates-pages\">")) << html;
  EXPECT_TRUE(holds(html, "<h2 id=\"notes--code\">Notes &amp; <code>code</code></h2>")) << html;
  EXPECT_TRUE(holds(html, "<h2 id=\"notes--code-1\">")) << html;
  EXPECT_TRUE(holds(html, "<li id=\"logfile\"><code>logfile</code> PATH: a file</li>")) << html;
  EXPECT_TRUE(holds(html, "<li id=\"debug\"><code>debug</code>")) << html;
  EXPECT_TRUE(holds(html, "<li><code>Not A Word</code></li>")) << html;
  EXPECT_TRUE(holds(html, "<li><code>logfile</code> again</li>")) << html;
  EXPECT_TRUE(holds(html, "<li id=\"loose\">\n<p><code>loose</code> first</p>")) << html;
  // Raw HTML in the Markdown is not passed on.
  EXPECT_FALSE(holds(html, "<script>")) << html;
}

TEST(HelpPaths, TheHelpAndTheFixedDocumentationPathsAnswer) {
  for (const char* path : {"help", "help?x", "ht/en/iqb2faq.html", "ht/en/iqb2man.html"}) {
    EXPECT_TRUE(names_help_page(path)) << path;
  }
  for (const char* path : {"", "helpx", "ht/en/other.html", "/help"}) {
    EXPECT_FALSE(names_help_page(path)) << path;
  }
}

TEST(HelpAnswer, AMissingReadmeIsANotFoundPageSayingWhere) {
  const std::string answer = help_answer(std::nullopt);
  EXPECT_EQ(0u, answer.find("HTTP/1.0 404 Page Not Found\n"));
  EXPECT_TRUE(holds(answer, "share/doc/murkgate"));
  EXPECT_EQ(0u, help_answer(std::string("/nonexistent/README.md")).find("HTTP/1.0 404 "));
}

}  // namespace
