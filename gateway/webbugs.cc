// The web-bug report's rows: a short list of pages, moved to the front as
// they are refused again, each with a short list of hosts kept the same way.
#include "gateway/webbugs.h"

#include <ctime>

namespace {

std::string cut(std::string_view text) {
  return std::string(text.substr(0, web_bug_text_limit));
}

}  // namespace

void web_bug_report::note(std::string_view page, std::string_view host, int64_t now_s) {
  if (page.empty() || host.empty()) return;
  const std::string page_text = cut(page);
  const std::string host_text = cut(host);
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = pages_.begin();
  while (found != pages_.end() && found->page != page_text) ++found;
  if (found == pages_.end()) {
    pages_.push_front(web_bug_page{page_text, now_s, {}});
    if (pages_.size() > web_bug_page_limit) pages_.pop_back();
  } else if (found != pages_.begin()) {
    pages_.splice(pages_.begin(), pages_, found);
  }
  web_bug_page& row = pages_.front();
  row.last_s = now_s;
  std::vector<web_bug_host>& hosts = row.hosts;
  size_t at = 0;
  while (at < hosts.size() && hosts[at].host != host_text) ++at;
  web_bug_host entry{host_text, 0, now_s};
  if (at < hosts.size()) {
    entry.count = hosts[at].count;
    hosts.erase(hosts.begin() + static_cast<std::ptrdiff_t>(at));
  }
  ++entry.count;
  hosts.insert(hosts.begin(), std::move(entry));
  if (hosts.size() > web_bug_host_limit) hosts.pop_back();
}

std::vector<web_bug_page> web_bug_report::rows() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return std::vector<web_bug_page>(pages_.begin(), pages_.end());
}

web_bug_report& web_bugs() {
  static web_bug_report report;
  return report;
}

void note_web_bug(std::string_view page, std::string_view host) {
  web_bugs().note(page, host, static_cast<int64_t>(std::time(nullptr)));
}
