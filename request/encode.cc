// The three encoding tables, built at compile time.
#include "request/encode.h"

namespace {

constexpr void set(encode_table& table, unsigned char byte, const char* text) {
  int i = 0;
  for (; text[i] != '\0'; ++i) table.replacement[byte][i] = text[i];
  table.replacement[byte][i] = '\0';
}

constexpr encode_table make_html_table() {
  encode_table table{};
  set(table, '"', "&quot;");
  set(table, '&', "&amp;");
  set(table, '>', "&gt;");
  set(table, '<', "&lt;");
  return table;
}

constexpr bool stands_in_url(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '*' ||
         c == '@';
}

constexpr encode_table make_url_table() {
  constexpr char digits[] = "0123456789ABCDEF";
  encode_table table{};
  for (int byte = 0; byte < 256; ++byte) {
    const auto c = static_cast<unsigned char>(byte);
    if (stands_in_url(c)) continue;
    if (c == ' ') {
      set(table, c, "+");
      continue;
    }
    const char escape[] = {'%', digits[byte >> 4], digits[byte & 15], '\0'};
    set(table, c, escape);
  }
  return table;
}

constexpr encode_table make_cookie_table() {
  encode_table table{};
  set(table, ' ', "+");
  set(table, ',', "%2C");
  set(table, ';', "%3B");
  return table;
}

}  // namespace

constexpr encode_table html_encode_table = make_html_table();
constexpr encode_table url_encode_table = make_url_table();
constexpr encode_table cookie_encode_table = make_cookie_table();

std::string encode_text(const encode_table& table, std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (const char c : text) {
    const char* replacement = table[static_cast<unsigned char>(c)];
    if (replacement[0] == '\0') {
      out += c;
    } else {
      out += replacement;
    }
  }
  return out;
}
