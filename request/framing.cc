// Message framing for the relay: the body a header block declares, the
// header spellings refused or mended, and the streaming body counter with
// its chunked-body validator.
#include "request/framing.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "request/ssplit.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's bytes, so it lives only as long as they do; a text of
// blanks alone comes back empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The size test comes first, so the comparison covers the whole name and a mere prefix cannot
// match. The name is copied because a view into a header line has no NUL after it.
bool names_equal(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() &&
         strncmp_nocase(std::string(name).c_str(), lower.data(), lower.size()) == 0;
}

// What the framing lines of a block say, before they are judged.
struct framing_lines {
  bool has_length = false;
  bool bad_length = false;  // not a number, or two values that differ
  std::optional<uint64_t> length;
  bool has_coding = false;
  std::vector<std::string> codings;  // lower case, in order

  // Codings that end in one "chunked" and hold no other.
  bool chunked_last() const {
    // "gzip, chunked" passes; "chunked, gzip" fails on the last coding and "chunked, chunked" on
    // the count.
    return !codings.empty() && codings.back() == "chunked" &&
           std::count(codings.begin(), codings.end(), "chunked") == 1;
  }
};

// A Content-Length value: digits only, at most 18 of them.
std::optional<uint64_t> length_value(std::string_view text) {
  // Eighteen digits stay below 10^18, which fits in 64 bits, so the loop needs no overflow test.
  // An empty text is refused here, and a sign or inner blank by the digit test below.
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Runs once for each Content-Length line and adds to the same record, so two lines are judged like
// one list. With "12, 13" the second value differs from the stored 12 and sets bad_length, which
// nothing clears again.
void note_length(framing_lines* found, std::string_view value) {
  found->has_length = true;
  // A list of equal values ("12, 12") is one length.
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    // Without a comma the count is still at least as long as the rest, so substr takes all of it.
    // An empty element, as after the comma in "12,", is no number and makes the length bad.
    const std::optional<uint64_t> length =
        length_value(trimmed(value.substr(start, comma - start)));
    if (!length || (found->length && *found->length != *length)) found->bad_length = true;
    if (length) found->length = length;
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// Codings from several lines go into one list in order, so "gzip" on one line and "chunked" on the
// next count as "gzip, chunked". Empty elements are dropped, but has_coding is set even if nothing
// remains, and a request with such a line is then refused.
void note_codings(framing_lines* found, std::string_view value) {
  found->has_coding = true;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    std::string coding(trimmed(value.substr(start, comma - start)));
    // tolower is undefined for negative values, which a plain char can have for bytes from 0x80
    // up.
    for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!coding.empty()) found->codings.push_back(std::move(coding));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

framing_lines read_framing_lines(const text_list& headers, size_t first) {
  framing_lines found;
  for (size_t i = first; i < headers.items.size(); ++i) {
    if (!headers.items[i]) continue;
    const std::string_view line = *headers.items[i];
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The name is compared untrimmed: "Content-Length :" would not be recognised. Answers
    // therefore need mend_answer_lines first, and requests need such lines refused by
    // is_malformed_request_line.
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (names_equal(name, "content-length")) note_length(&found, value);
    if (names_equal(name, "transfer-encoding")) note_codings(&found, value);
  }
  return found;
}

// The status code of an answer's status line ("HTTP/1.1 204 ..."), or -1.
int status_code(const text_list& headers) {
  if (headers.items.empty() || !headers.items.front()) return -1;
  const std::string_view status = *headers.items.front();
  if (status.substr(0, 5) != "HTTP/") return -1;
  const size_t space = status.find(' ');
  // Makes sure three characters follow the space: in "HTTP/1.1 204" the space is at 8 and the size
  // is 12, just enough.
  if (space == std::string_view::npos || status.size() < space + 4) return -1;
  int code = 0;
  for (const char c : status.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return -1;
    code = code * 10 + (c - '0');
  }
  return code;
}

// The answer's status line names HTTP/1.0.
bool is_http10_status(const text_list& headers) {
  if (headers.items.empty() || !headers.items[0]) return false;
  // The ninth character is the space after the version, so a longer version text does not match;
  // substr merely shortens on a brief line.
  return std::string_view(*headers.items[0]).substr(0, 9) == "HTTP/1.0 ";
}

}  // namespace

std::optional<body_framing> request_body_framing(const text_list& headers, size_t first) {
  const framing_lines found = read_framing_lines(headers, first);
  // Two framings could be read as two different body ends, so the request is refused before either
  // is looked at.
  if (found.has_coding && found.has_length) return std::nullopt;
  if (found.has_coding) {
    if (!found.chunked_last()) return std::nullopt;
    return body_framing{body_kind::chunked, 0};
  }
  if (found.has_length) {
    if (found.bad_length) return std::nullopt;
    // The length is present here: has_length without bad_length means that each value parsed and
    // all were equal.
    return body_framing{body_kind::length, *found.length};
  }
  return body_framing{};
}

answer_framing response_body_framing(const text_list& headers, std::string_view request_method) {
  answer_framing answer;
  const int code = status_code(headers);
  // After a 101 the connection carries another protocol up to its close.
  if (code == 101) {
    answer.body.kind = body_kind::until_close;
    return answer;
  }
  // These answers have no body whatever their header lines declare, so the function returns before
  // reading them and a Content-Length on a HEAD answer is not waited for.
  if (names_equal(request_method, "head") || (code >= 100 && code < 200) || code == 204 ||
      code == 304) {
    return answer;
  }
  const framing_lines found = read_framing_lines(headers, 1);
  // A "chunked" that is repeated or not last is a contradiction. A list without it, such as "gzip"
  // alone, is not: that body simply runs to the close.
  answer.conflicting = (found.has_coding && found.has_length) || found.bad_length ||
                       (found.has_coding && !found.chunked_last() &&
                        std::count(found.codings.begin(), found.codings.end(), "chunked") > 0);
  if (answer.conflicting) {
    answer.body.kind = body_kind::until_close;
  } else if (found.has_coding) {
    answer.body.kind = found.chunked_last() ? body_kind::chunked : body_kind::until_close;
  } else if (found.has_length) {
    answer.body = body_framing{body_kind::length, *found.length};
  } else {
    answer.body.kind = body_kind::until_close;
  }
  // Only a declared length of 0 escapes the flag. A 205 with no framing lines has become
  // until_close above and is flagged too.
  answer.unread_by_browsers =
      code == 205 && (answer.body.kind != body_kind::length || answer.body.length > 0);
  answer.ends_connection = found.has_coding && is_http10_status(headers);
  return answer;
}

bool is_malformed_request_line(std::string_view line) {
  if (line.empty()) return false;
  if (is_blank(line.front())) return true;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // A blank anywhere before the colon counts, so "Foo Bar: x" is malformed as well as "Foo : x".
  // Blanks after the colon are ordinary.
  return line.substr(0, colon).find_first_of(" \t") != std::string_view::npos;
}

void mend_answer_lines(text_list* headers) {
  std::vector<std::optional<std::string>>& items = headers->items;
  // A server that sends no status line has its first line read as a field
  // line too, so that no spelling of one slips past the rules there.
  const size_t first =
      !items.empty() && items[0] && items[0]->starts_with("HTTP/") ? 1 : 0;
  size_t last = first;  // the last field line kept; first: none yet
  bool kept = false;
  for (size_t i = first; i < items.size(); ++i) {
    if (!items[i]) continue;
    std::string& line = *items[i];
    // An empty entry stays in the list and does not become the line that a later continuation
    // joins.
    if (line.empty()) continue;
    if (is_blank(line.front())) {
      // A continuation right after the status line continues nothing.
      if (kept) {
        // last does not move on a continuation, so several pile up on one line: "A: 1", " 2",
        // "\t3" become "A: 1 2 3".
        std::string& joined = *items[last];
        joined.erase(joined.find_last_not_of(" \t") + 1);
        joined += ' ';
        joined += trimmed(line);
      }
      // Gone from the list, not left as none: the header walk takes a none
      // line for a fault of its own.
      items[i].reset();
      continue;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // In "Name \t: v" the colon is at 6 and the name ends at 3, so two characters from 4 on go,
      // leaving "Name: v". A colon at 0 is found as its own name end and nothing is erased.
      const size_t name_end = line.find_last_not_of(" \t", colon == 0 ? 0 : colon - 1);
      if (name_end != std::string::npos && name_end + 1 < colon) {
        line.erase(name_end + 1, colon - name_end - 1);
      }
    }
    last = i;
    kept = true;
  }
  // Removal waits until the walk is over, because last and i are indexes into the list and line
  // refers to one of its entries.
  std::erase_if(items, [](const std::optional<std::string>& item) { return !item; });
}

body_counter::body_counter(body_framing framing) : framing_(framing), state_(state::done) {
  switch (framing.kind) {
    case body_kind::none: state_ = state::done; break;
    case body_kind::length:
      left_ = framing.length;
      // A length of 0 is done at once; otherwise a reader would wait for bytes that never come.
      state_ = left_ == 0 ? state::done : state::length;
      break;
    case body_kind::chunked: state_ = state::size; break;
    case body_kind::until_close: state_ = state::until_close; break;
  }
}

size_t body_counter::skip(size_t count) {
  switch (state_) {
    case state::until_close: return count;
    case state::length: {
      // The minimum is taken in 64 bits, so a large left_ is not cut down before the comparison;
      // the result is at most count and fits size_t.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, count));
      left_ -= n;
      if (left_ == 0) state_ = state::done;
      return n;
    }
    default: return 0;
  }
}

uint64_t body_counter::most_wanted() const {
  switch (state_) {
    case state::length: return left_;
    case state::done:
    case state::failed: return 0;
    default: return UINT64_MAX;
  }
}

size_t body_counter::take(std::string_view bytes) {
  switch (state_) {
    case state::done:
    case state::failed: return 0;
    case state::until_close: return bytes.size();
    case state::length: return skip(bytes.size());
    default: return take_chunked(bytes);
  }
}

size_t body_counter::take_chunked(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Chunk data is counted in one step instead of byte by byte. left_ is above 0 on entry, since
    // a chunk of size 0 goes to the trailer, so each round advances.
    if (state_ == state::data) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size() - i));
      left_ -= n;
      i += n;
      if (left_ == 0) state_ = state::data_cr;
      continue;
    }
    step(bytes[i]);
    // The offending byte is left out of the count, while the byte that completes the body is
    // included: for "0\r\n\r\nGET" the result is 5 and "GET" remains.
    if (state_ == state::failed) return i;
    ++i;
    if (state_ == state::done) return i;
  }
  return i;
}

// Judges one byte of the chunk framing. Two states pass the byte on to the next state by calling
// step again after changing state_, so it is examined under the new rules without being consumed
// twice.
void body_counter::step(char c) {
  const auto fail = [this] { state_ = state::failed; };
  const auto expect = [&](char wanted, state next) {
    if (c == wanted) {
      state_ = next;
    } else {
      fail();
    }
  };
  switch (state_) {
    case state::size: {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit >= 0) {
        // Fifteen digits: a size far past anything real, and no overflow.
        if (++digits_ > 15) return fail();
        // "1a" gives 1, then 1 * 16 + 10 = 26.
        left_ = left_ * 16 + static_cast<uint64_t>(digit);
        return;
      }
      if (digits_ == 0) return fail();
      state_ = state::extension;
      // Cleared for each size line; otherwise a ";" in an earlier chunk would let stray text
      // follow this size.
      in_extension_ = false;
      return step(c);
    }
    case state::extension:
      if (c == '\r') {
        state_ = state::size_lf;
      } else if (c == ';') {
        in_extension_ = true;
      } else if (c == '\n' || (!in_extension_ && !is_blank(c)) ||
                 (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
        fail();
      }
      return;
    case state::size_lf:
      // The test is on the value, so "000" is a last chunk just as "0" is.
      expect('\n', left_ == 0 ? state::trailer_start : state::data);
      line_bytes_ = 0;
      return;
    case state::data_cr: return expect('\r', state::data_lf);
    case state::data_lf:
      expect('\n', state::size);
      // The digit count must restart, or the limit of fifteen would run across chunks and a size
      // line without digits would pass.
      digits_ = 0;
      left_ = 0;
      return;
    case state::trailer_start:
      if (c == '\r') return void(state_ = state::final_lf);
      // A trailer line may not continue the one before it.
      if (c == '\n' || is_blank(c)) return fail();
      state_ = state::trailer;
      return step(c);
    case state::trailer:
      // line_bytes_ is not reset between trailer lines, so the limit holds for the section as a
      // whole and many short lines cannot get past it.
      if (++line_bytes_ > max_header_block_bytes || c == '\n') return fail();
      if (c == '\r') state_ = state::trailer_lf;
      return;
    case state::trailer_lf: return expect('\n', state::trailer_start);
    case state::final_lf: return expect('\n', state::done);
    default: return;
  }
}
