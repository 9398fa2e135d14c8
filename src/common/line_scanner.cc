/*
 * Splits a descriptor's bytes into lines: Next() returns a line already in buf_ when one is
 * complete, otherwise drops the consumed prefix and reads another 16 KiB chunk, and Finish()
 * strips a trailing CR and checks the length.
 */
#include "common/line_scanner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace velk {

bool LineScanner::Next(std::string& line) {
  for (;;) {
    auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      line.assign(buf_, pos_, nl - pos_);
      pos_ = nl + 1;
      return Finish(line);
    }
    // These are unread bytes with no line feed yet: with max_line 10, 11 bytes may still be a
    // 10-byte line plus CR, while 12 fail.
    if (buf_.size() - pos_ > max_line_ + 1) {  // + 1: room for a dropped CR
      err_ = Error(EMSGSIZE, fmt::format("line longer than {} bytes", max_line_));
      return false;
    }
    if (eof_) {
      if (pos_ == buf_.size()) return false;
      line.assign(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      return Finish(line);
    }
    buf_.erase(0, pos_);
    pos_ = 0;
    char chunk[16384];
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err_ = Error::Sys(errno, "read");
      return false;
    }
    if (n == 0) eof_ = true;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

bool LineScanner::Finish(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_line_) {
    err_ = Error(EMSGSIZE, fmt::format("line longer than {} bytes", max_line_));
    return false;
  }
  return true;
}

}  // namespace velk
