// The secret and its mask.
#include "base/secret.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

#include "base/hex.h"

namespace base {

namespace {

// Written by set_secret before other threads start, read-only afterwards.
std::string secret;

// The end of the longest spelling of the secret that starts at text[from],
// or 0 when none does. A spelling writes each byte of the secret as itself
// or as a %XX escape (hexadecimal digits of either case): a browser sends a
// typed switch address with blanks, quotes and bytes above 127 escaped, and
// a Referer line keeps them so. A "%" of the secret may be written as itself
// or as "%25", so more than one spelling may be under way at once; `at` and
// `next` hold where each continues.
size_t spelling_end(std::string_view text, size_t from, std::vector<size_t>* at,
                    std::vector<size_t>* next) {
  at->assign(1, from);
  for (const char wanted : secret) {
    next->clear();
    for (const size_t k : *at) {
      if (k < text.size() && text[k] == wanted) next->push_back(k + 1);
      if (k + 2 < text.size() && text[k] == '%') {
        const int high = hex_digit(text[k + 1]);
        const int low = hex_digit(text[k + 2]);
        if (high >= 0 && low >= 0 && high * 16 + low == static_cast<unsigned char>(wanted)) {
          next->push_back(k + 3);
        }
      }
    }
    if (next->empty()) return 0;
    std::sort(next->begin(), next->end());
    next->erase(std::unique(next->begin(), next->end()), next->end());
    std::swap(*at, *next);
  }
  return at->back();
}

// A switch address's text: its password or a guess at it.
constexpr std::string_view switch_mark = "block?";

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// Covers what follows every switch_mark (letters compared without case) up
// to the end of its line.
void hide_switch_text(char* data, size_t length) {
  for (size_t i = 0; i + switch_mark.size() <= length; ++i) {
    size_t k = 0;
    while (k < switch_mark.size() &&
           std::tolower(static_cast<unsigned char>(data[i + k])) == switch_mark[k]) {
      ++k;
    }
    if (k < switch_mark.size()) continue;
    size_t end = i + k;
    while (end < length && !is_line_end(data[end])) data[end++] = secret_mask_byte;
    i = end;
  }
}

}  // namespace

void set_secret(std::string text) { secret = std::move(text); }

void hide_secret(char* data, size_t length) {
  hide_switch_text(data, length);
  if (secret.empty() || length < secret.size()) return;
  const std::string_view text(data, length);
  // Every log line passes here: the walk's lists are the thread's own, so
  // a line costs no allocation once they have grown.
  thread_local std::vector<size_t> at;
  thread_local std::vector<size_t> next;
  for (size_t i = 0; i + secret.size() <= length;) {
    const size_t end =
        text[i] == secret[0] || text[i] == '%' ? spelling_end(text, i, &at, &next) : 0;
    if (end == 0) {
      ++i;
      continue;
    }
    std::memset(data + i, secret_mask_byte, end - i);
    i = end;
  }
}

std::string hide_secret(std::string_view text) {
  std::string copy(text);
  hide_secret(copy.data(), copy.size());
  return copy;
}

}  // namespace base
