// The gateway page's leak-check part, cut out on the way to the browser.
#include "gateway/page_sections.h"

std::string page_section_cutter::take(std::string_view piece) {
  std::string text = std::move(held_);
  held_.clear();
  text.append(piece);
  std::string out;
  size_t at = 0;
  for (;;) {
    const std::string_view marker = inside_ ? leak_check_section_end : leak_check_section_begin;
    const size_t found = text.find(marker, at);
    if (found == std::string::npos) {
      // Fewer bytes than a marker could still begin one.
      const size_t rest = text.size() - at;
      const size_t hold = rest < marker.size() - 1 ? rest : marker.size() - 1;
      if (sending()) out.append(text, at, rest - hold);
      held_ = text.substr(text.size() - hold);
      return out;
    }
    if (sending()) out.append(text, at, found - at);
    at = found + marker.size();
    inside_ = !inside_;
  }
}

std::string page_section_cutter::finish() {
  std::string rest = std::move(held_);
  held_.clear();
  return sending() ? rest : std::string();
}
