// The owner of one file descriptor: move-only, closes it once when it goes.
// What the descriptor is (socket, file, folder) is the holder's business.
#ifndef MURK_BASE_UNIQUE_FD_H
#define MURK_BASE_UNIQUE_FD_H

namespace base {

// Owns one file descriptor (or none: -1) and closes it once. Not shared
// between threads without a lock of the holder's.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; returns the descriptor (or -1).
  int release();
  // Closes the descriptor held, if any, and takes fd (-1: none).
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace base

#endif  // MURK_BASE_UNIQUE_FD_H
