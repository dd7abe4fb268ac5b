// The web-bug report: for each Murkway page, the outside hosts its loads
// asked for that were refused (by the browser under the gateway's policy, by
// web blocking or by the referrer guard), with a count and the last time.
// Bounded: the pages and each page's hosts that were refused longest ago drop
// out first.
//
// Threads: any connection thread notes refusals and reads the report; the
// lock is held only while the rows are changed or copied, never across I/O.
#ifndef MURK_GATEWAY_WEBBUGS_H
#define MURK_GATEWAY_WEBBUGS_H

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t web_bug_page_limit = 100;
constexpr size_t web_bug_host_limit = 20;  // per page
// Longer page labels and host names are cut to this many bytes.
constexpr size_t web_bug_text_limit = 512;

struct web_bug_host {
  std::string host;
  int64_t count = 0;
  int64_t last_s = 0;  // seconds since 1970
};
struct web_bug_page {
  std::string page;  // a key, or a Referer or Origin as the browser sent it
  int64_t last_s = 0;
  std::vector<web_bug_host> hosts;  // newest first
};

class web_bug_report {
 public:
  // Counts one refused load of host by page at time now_s. Empty texts are
  // not noted.
  void note(std::string_view page, std::string_view host, int64_t now_s);
  // The pages, newest first, each with its hosts newest first.
  std::vector<web_bug_page> rows() const;

 private:
  mutable std::mutex mutex_;  // guards pages_
  std::list<web_bug_page> pages_;  // newest first
};

// The process's report, shown on the status page.
web_bug_report& web_bugs();
// Notes a refusal in web_bugs() at the current time.
void note_web_bug(std::string_view page, std::string_view host);

#endif  // MURK_GATEWAY_WEBBUGS_H
