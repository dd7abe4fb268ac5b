// Test support: position-marking test bytes and hexadecimal numbers.
#include "tests/support/test_data.h"

#include <cstdio>

namespace murk_test {

std::string file_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

std::string hex(size_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

}  // namespace murk_test
