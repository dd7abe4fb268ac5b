// Control-byte masking.
#include "base/printable.h"

namespace base {

bool is_control_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

std::string printable(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    if (is_control_byte(c)) c = '?';
  }
  return shown;
}

}  // namespace base
