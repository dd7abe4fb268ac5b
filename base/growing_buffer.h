// A receive buffer that grows as bytes arrive, up to a length announced
// beforehand: an announced length the peer never sends costs no memory.
// Where the bytes come from and what the memory comes from is the caller's.
#ifndef MURK_BASE_GROWING_BUFFER_H
#define MURK_BASE_GROWING_BUFFER_H

#include <cstdlib>
#include <memory>

namespace base {

// Frees a block from a malloc-style allocator.
struct free_block {
  void operator()(void* block) const { std::free(block); }
};
using malloc_block = std::unique_ptr<char[], free_block>;

// Holds up to `limit` bytes. Storage starts at min(limit, first_bytes) and
// doubles (never past limit) each time it is full, with spare_bytes more
// beyond it for the caller's own use (a terminator). Used by one thread.
class growing_buffer {
 public:
  // Returns a block of at least the given count of bytes (never null) that
  // std::free releases.
  using allocate_fn = void* (*)(int bytes);

  growing_buffer(int limit, int first_bytes, int spare_bytes, allocate_fn allocate);
  growing_buffer(const growing_buffer&) = delete;
  growing_buffer& operator=(const growing_buffer&) = delete;

  int size() const { return size_; }
  bool full() const { return size_ >= limit_; }
  // The free space after the bytes held, the storage grown first when there
  // is none; *room gets its length (at least 1). REQUIRES: !full().
  char* space(int* room);
  // count bytes were written at space(); count <= *room.
  void added(int count) { size_ += count; }
  // The bytes held (size() of them, then the spare bytes), or null before
  // the first space().
  char* data() { return storage_.get(); }
  // Hands the storage over; the buffer is empty afterwards.
  malloc_block release();

 private:
  void grow(int capacity);

  int limit_;
  int first_bytes_;
  int spare_bytes_;
  allocate_fn allocate_;
  malloc_block storage_;
  int capacity_ = 0;
  int size_ = 0;
};

}  // namespace base

#endif  // MURK_BASE_GROWING_BUFFER_H
