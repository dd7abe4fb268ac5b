// Feeds arbitrary bytes to the URL decoder, the three encoders and the two
// explanation pages that decode what a browser's path carries. Decoding is
// checked against its rules byte by byte, URL-encoded text decodes back to
// itself, encoded text holds none of the bytes its table replaces, and
// nothing a page decodes from the path reaches the page as markup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filters/filters.h"
#include "fuzz/rule_lookups.h"
#include "fuzz/support.h"
#include "request/decode.h"
#include "request/encode.h"

namespace {

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space; "%" and two hexadecimal digits of a value above 0 are that
// byte; anything else stands for itself.
std::string expected_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0 &&
               digit(text[i + 1]) * 16 + digit(text[i + 2]) != 0) {
      out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// How often c occurs in text (through memchr, which the fuzzer does not
// trace: the pages are long).
size_t count_of(std::string_view text, char c) {
  size_t count = 0;
  for (size_t at = text.find(c); at != std::string_view::npos; at = text.find(c, at + 1)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string decoded = decode_url_text(text);
  fuzz::require(decoded.size() <= text.size());
  fuzz::require(decoded == expected_decode(text));

  const std::string url = encode_text(url_encode_table, text);
  for (const char c : url) {
    fuzz::require(std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                  std::string_view("-_.*@+%").find(c) != std::string_view::npos);
  }
  // "%00" stays as it is, so text holding a NUL byte does not come back.
  if (text.find('\0') == std::string_view::npos) fuzz::require(decode_url_text(url) == text);

  const std::string html = encode_text(html_encode_table, text);
  fuzz::require(html.find_first_of("<>\"") == std::string::npos);
  const std::string cookie = encode_text(cookie_encode_table, text);
  fuzz::require(cookie.find_first_of(" ,;") == std::string::npos);

  for (size_t i = 0; i + 1 < text.size() && i < 8; ++i) {
    const int value = hex_pair_value(text.substr(i));
    fuzz::require(value >= 0 && value <= 255);
    fuzz::require(hex_value(text[i]) >= 0 && hex_value(text[i]) <= 15);
  }

  // The explanation pages, as the relay reaches them: a path whose last
  // segment names the page, then "?" and three values split at "+". Each
  // page must have the markup of the same page made from plain values.
  const std::string query(text.substr(0, text.find_first_of(std::string_view("\0\n", 2))));
  std::string plain;
  for (size_t i = 0; i < query.size(); ++i) {
    if (query[i] == '+' || query[i] == '?') {
      plain += query[i];
    } else if (i == 0 || query[i - 1] == '+' || query[i - 1] == '?') {
      plain += 'v';
    }
  }
  connection_state csp;
  for (const std::string page : {"/iq-blocked-url?", "/iq-untrusted-url?"}) {
    const parsed_request request = fuzz::make_request("x.test", 80, page + query);
    const parsed_request reference = fuzz::make_request("x.test", 80, page + plain);
    const std::optional<std::string> answer = intercept_pseudo_url(&request, &csp);
    const std::optional<std::string> expected = intercept_pseudo_url(&reference, &csp);
    fuzz::require(answer.has_value() && expected.has_value());
    for (const char c : {'<', '>', '"'}) {
      fuzz::require(count_of(*answer, c) == count_of(*expected, c));
    }
  }
  return 0;
}
