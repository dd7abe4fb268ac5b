// The gateway page's optional part: what a page file holds between
// "<!-- leak-check -->" and "<!-- /leak-check -->" is sent only while the
// "leak-check" directive is on. Without the directive "leak-check" is a key,
// so a frame or link of the check would make the node look that key up.
// A page without the markers goes out byte for byte.
//
// Threads: one cutter per answer, used on its connection thread.
#ifndef MURK_GATEWAY_PAGE_SECTIONS_H
#define MURK_GATEWAY_PAGE_SECTIONS_H

#include <string>
#include <string_view>

constexpr std::string_view leak_check_section_begin = "<!-- leak-check -->";
constexpr std::string_view leak_check_section_end = "<!-- /leak-check -->";

// Cuts the leak-check part out of a page read in pieces of any size (a
// marker may straddle two). The markers themselves never go out; the part
// between them does when keep is true. A part left open runs to the page's
// end.
class page_section_cutter {
 public:
  explicit page_section_cutter(bool keep) : keep_(keep) {}
  // What of piece goes out now. Bytes that may begin a marker wait for the
  // next piece.
  std::string take(std::string_view piece);
  // What still waits, once the page has ended.
  std::string finish();

 private:
  bool sending() const { return keep_ || !inside_; }

  const bool keep_;
  bool inside_ = false;
  std::string held_;
};

#endif  // MURK_GATEWAY_PAGE_SECTIONS_H
