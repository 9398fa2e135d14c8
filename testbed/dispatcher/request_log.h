// The stand-in's request log: one JSON object per line, one line per request,
// appended to a file so that tests can read what a peer sent.
//
// Each line is written with a single write(2) on a descriptor opened with
// O_APPEND, so lines never interleave, also between processes. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/fd.h"
#include "dispatcher/wire_fields.h"

namespace velk::standin {

class RequestLog {
 public:
  // Opens `path` for appending, creating it (0644) and its folder.
  static Result<std::unique_ptr<RequestLog>> Open(const std::string& path);

  // Appends `entry` as one compact line.
  Error Append(const Json& entry);

  const std::string& path() const { return path_; }

 private:
  RequestLog(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  const std::string path_;
  std::mutex mu_;
  Fd fd_;  // guarded by mu_
};

}  // namespace velk::standin
