// The map-key rewrite: finds the site name after "MSK@SSK@" and doubles the
// "/" that follows it, within the gateway's key limits. Opening the key is
// the handler's.
#include "gateway/map_key.h"

#include <string_view>

namespace {

// The part of a map key after its site name, moved to make room for a "/".
constexpr size_t map_tail_limit = 255;

}  // namespace

int map_key_rewrite(std::string& key) {
  constexpr std::string_view marker = "MSK@SSK@";
  const size_t at = key.find(marker);
  if (at == std::string::npos) return 0;
  const size_t first = key.find('/', at + marker.size());
  if (first == std::string::npos || first + 1 >= key.size()) return 0;
  const size_t second = key.find('/', first + 2);
  if (second == std::string::npos) return 0;
  if (second + 1 < key.size() && key[second + 1] == '/') return 0;
  if (key.size() - (second + 1) > map_tail_limit) return -1;
  if (key.size() + 1 > gateway_key_limit) return -1;
  key.insert(second + 1, 1, '/');
  return 0;
}
