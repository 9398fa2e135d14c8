/*
 * Opens the log file for appending, creating its folder first, then writes each entry as one
 * newline-terminated compact JSON line under a lock.
 */
#include "dispatcher/request_log.h"

#include <fcntl.h>

#include <filesystem>

namespace velk::standin {

Result<std::unique_ptr<RequestLog>> RequestLog::Open(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error::Sys(ec.value(), "mkdir", parent.string());
  }
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!fd) return fd.error();
  return std::unique_ptr<RequestLog>(new RequestLog(path, std::move(*fd)));
}

Error RequestLog::Append(const Json& entry) {
  // The line is built before the lock is taken, so only the write itself is serialised.
  std::string line = DumpJson(entry) + "\n";
  std::lock_guard lock(mu_);
  return WriteAll(fd_.get(), line, "write " + path_);
}

}  // namespace velk::standin
