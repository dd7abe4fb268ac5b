// Test support: standard output captured to a temporary file.
#include "tests/support/capture.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace murk_test {

// Swaps descriptor 1 for a temporary file and later back, which also catches writes that bypass
// stdio. Each swap flushes stdout first, so buffered text lands where it belonged when printed.
// saved_ is negative unless redirected, so restore() may run from both text() and the destructor.
CapturedStdout::CapturedStdout() : file_(std::tmpfile()) {
  if (file_ == nullptr) {
    ADD_FAILURE() << "CapturedStdout: no temporary file";
    return;
  }
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  dup2(fileno(file_.get()), STDOUT_FILENO);
}

CapturedStdout::~CapturedStdout() { restore(); }

std::string CapturedStdout::text() {
  restore();
  std::string out;
  if (file_ == nullptr) return out;
  // The duplicated descriptor shares its file offset, which stands after the last write.
  std::rewind(file_.get());
  std::string piece(4096, '\0');
  size_t n;
  while ((n = std::fread(piece.data(), 1, piece.size(), file_.get())) > 0) {
    out.append(piece, 0, n);
  }
  return out;
}

void CapturedStdout::restore() {
  if (saved_ < 0) return;
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
}

}  // namespace murk_test
