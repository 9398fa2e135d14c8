/*
 * Builds the file helpers on Fd ownership: OpenFile adds O_CLOEXEC and wraps the descriptor,
 * WriteAll loops until every byte is written, and ReadWholeFile reads 64 KiB at a time under a
 * size cap.
 */
#include "common/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velk {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Error Fd::Close() {
  if (fd_ < 0) return {};
  // Release runs first, so the Fd is empty whatever close returns; EINTR counts as closed and is
  // not retried.
  int rc = ::close(Release());
  if (rc != 0 && errno != EINTR) return Error::Sys(errno, "close");
  return {};
}

Result<Fd> OpenFile(const std::string& path, int flags, int mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Error::Sys(errno, "open", path);
  return Fd(fd);
}

Error WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, what);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return fd.error();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each append, so up to one buffer past max_bytes may be read: with max_bytes 10
    // and a 20-byte file, the first read already gives EFBIG.
    if (out.size() > max_bytes) {
      return Error(EFBIG, "read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  return out;
}

}  // namespace velk
