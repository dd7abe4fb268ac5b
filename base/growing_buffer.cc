// The growing receive buffer: a fresh block, a copy of what arrived, and the
// old block released at each doubling.
#include "base/growing_buffer.h"

#include <algorithm>
#include <cstring>

namespace base {

growing_buffer::growing_buffer(int limit, int first_bytes, int spare_bytes,
                               allocate_fn allocate)
    : limit_(std::max(limit, 0)),
      first_bytes_(std::max(first_bytes, 1)),
      spare_bytes_(std::max(spare_bytes, 0)),
      allocate_(allocate) {}

char* growing_buffer::space(int* room) {
  if (!storage_) {
    grow(std::min(limit_, first_bytes_));
  } else if (size_ == capacity_) {
    // Doubling, but never past the limit (and never through an int overflow).
    grow(capacity_ > limit_ - capacity_ ? limit_ : capacity_ * 2);
  }
  *room = capacity_ - size_;
  return storage_.get() + size_;
}

void growing_buffer::grow(int capacity) {
  malloc_block bigger(static_cast<char*>(allocate_(capacity + spare_bytes_)));
  if (size_ > 0) std::memcpy(bigger.get(), storage_.get(), static_cast<size_t>(size_));
  storage_ = std::move(bigger);
  capacity_ = capacity;
}

malloc_block growing_buffer::release() {
  capacity_ = 0;
  size_ = 0;
  return std::move(storage_);
}

}  // namespace base
