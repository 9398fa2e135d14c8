// LineScanner: reads a file line by line without holding it whole, for the
// logs the daemon looks into (a simulator's log, the installer's log).
//
// Thread rules: one scanner belongs to one task.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"
#include "common/fd.h"

namespace velk {

// A line ends at a line feed; a carriage return before it (or at the end of
// the file) is dropped, and text after the last line feed is a last line.
// A line longer than `max_line` stops the scan, so a file without line
// feeds cannot take the process's memory.
class LineScanner {
 public:
  LineScanner(Fd fd, size_t max_line) : fd_(std::move(fd)), max_line_(max_line) {}

  // True with the next line in `line`; false at the end of the file or on
  // an error, which err() then holds: "read: <cause>" or (EMSGSIZE) "line
  // longer than <max_line> bytes".
  bool Next(std::string& line);
  const Error& err() const { return err_; }

 private:
  bool Finish(std::string& line);

  Fd fd_;
  size_t max_line_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  Error err_;
};

}  // namespace velk
