// The secret and its mask.
#include "base/secret.h"

#include <cstring>
#include <utility>

namespace base {

namespace {

// Written by set_secret before other threads start, read-only afterwards.
std::string secret;

}  // namespace

void set_secret(std::string text) { secret = std::move(text); }

void hide_secret(char* data, size_t length) {
  if (secret.empty() || length < secret.size()) return;
  const std::string_view text(data, length);
  for (size_t at = text.find(secret); at != std::string_view::npos;
       at = text.find(secret, at + secret.size())) {
    std::memset(data + at, secret_mask_byte, secret.size());
  }
}

std::string hide_secret(std::string_view text) {
  std::string copy(text);
  hide_secret(copy.data(), copy.size());
  return copy;
}

}  // namespace base
