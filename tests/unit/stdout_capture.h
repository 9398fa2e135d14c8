// Captures what the code under test writes to standard output (descriptor 1,
// through stdio or directly) while a StdoutCapture lives; given
// STDERR_FILENO, standard error instead.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace velk::testing {

class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = STDOUT_FILENO) : fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(fd_);
    ::dup2(fileno(file_), fd_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() { Restore(); }

  // Stops capturing and returns everything written so far.
  std::string Finish() {
    Restore();
    std::string out;
    if (file_ == nullptr) return out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fclose(file_);
    file_ = nullptr;
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace velk::testing
