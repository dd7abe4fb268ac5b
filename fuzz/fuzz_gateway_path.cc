// Feeds arbitrary texts to the gateway's path decoding, its map-key rewrite
// and its byte-range reading, which all see what a browser sends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "gateway/map_key.h"
#include "gateway/ranges.h"
#include "request/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string path = text;
  unescape_in_place(path.data());
  if (std::strlen(path.c_str()) > text.size()) __builtin_trap();
  std::string key(path.c_str());
  map_key_rewrite(key);
  const byte_range range = parse_byte_range(text.c_str());
  const range_answer answer = select_byte_range(range, 1000);
  if (answer.status == 206 && (answer.first < 0 || answer.last > 999 || answer.first > answer.last)) {
    __builtin_trap();
  }
  return 0;
}
