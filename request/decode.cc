// The gateway path's and URL text's %-decoders and their digit functions.
#include "request/decode.h"

#include "base/hex.h"

int hex_value(char c) {
  const int digit = base::hex_digit(c);
  return digit < 0 ? 0 : digit;
}

int hex_digit_value(char c) { return hex_value(c); }

int hex_pair_value(std::string_view text) {
  if (text.empty() || base::hex_digit(text[0]) < 0) return 0;
  if (text.size() < 2 || base::hex_digit(text[1]) < 0) return 0;
  return 16 * base::hex_digit(text[0]) + base::hex_digit(text[1]);
}

std::string decode_gateway_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // A shorter tail than "%XY" is copied as it is.
    if (path[i] == '%' && i + 2 < path.size()) {
      out += static_cast<char>(16 * hex_digit_value(path[i + 1]) +
                               hex_digit_value(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

size_t unescape_in_place(char* text) {
  if (text == nullptr) return 0;
  // The decoded text is never longer than the original, so it fits in place.
  const std::string decoded = decode_gateway_path(text);
  decoded.copy(text, decoded.size());
  text[decoded.size()] = '\0';
  return decoded.size();
}

std::string decode_url_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      const int value = hex_pair_value(text.substr(i + 1));
      if (value != 0) {
        out += static_cast<char>(value);
        i += 2;
      } else {
        out += '%';
      }
    } else {
      out += c;
    }
  }
  return out;
}
