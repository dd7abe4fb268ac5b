// Feeds arbitrary key texts to the key URI parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nodelib/mwp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<mwp::KeyUri> uri =
      mwp::mwpParseUri(std::string_view(reinterpret_cast<const char*>(data), size));
  if (uri && uri->canonical.size() > 255) __builtin_trap();
  mwp::mwpReleaseUri(uri);
  return 0;
}
