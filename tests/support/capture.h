// Test support: standard output redirected to a temporary file while a
// CapturedStdout is in scope, so a test can read the lines a library printed
// (mwpLog writes there). Other threads' writes land in it too; join them
// before reading.
#ifndef MURK_TESTS_SUPPORT_CAPTURE_H
#define MURK_TESTS_SUPPORT_CAPTURE_H

#include <cstdio>
#include <memory>
#include <string>

namespace murk_test {

class CapturedStdout {
 public:
  // Flushes stdout and points descriptor 1 at a fresh temporary file.
  CapturedStdout();
  // Puts the original standard output back, if text() has not yet.
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // Puts the original standard output back and returns all that was written
  // meanwhile. Later writes go to the real standard output again.
  std::string text();

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  void restore();
  std::unique_ptr<std::FILE, FileCloser> file_;
  int saved_ = -1;  // a copy of the original descriptor 1 while redirected
};

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_CAPTURE_H
