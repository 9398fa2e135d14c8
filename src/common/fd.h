// Fd: sole owner of one file descriptor, closed when the owner goes away.
//
// Move-only. Close() reports the error of close(2) for files whose last
// write must be checked; the destructor closes silently as a safety net.
#pragma once

#include <limits>
#include <string>

#include "common/error.h"

namespace velk {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  Error Close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; errors read "open <path>: <reason>".
Result<Fd> OpenFile(const std::string& path, int flags, int mode = 0666);
// Writes all of `data`, retrying short writes and EINTR.
Error WriteAll(int fd, std::string_view data, std::string_view what = "write");
// Reads the whole file; errors read "open <path>: <reason>" or "read <path>: ...".
// A file longer than `max_bytes` is EFBIG, read no further.
Result<std::string> ReadWholeFile(const std::string& path,
                                  size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace velk
