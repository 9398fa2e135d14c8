// TempDir: a fresh private directory for one test (under $TMPDIR, /tmp when
// unset), removed with everything in it when the object goes away. Also the
// one pair of whole-file helpers (WriteFile, ReadFile) that tests use to lay
// out trees and read them back, and a runner for real tools (GNU tar, find).
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "common/fd.h"
#include "common/file_helpers.h"

namespace velk::testing {

class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::string name = (ec ? std::filesystem::path("/tmp") : base) / "velk-test-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TempDir() {
    if (!path_.empty()) (void)RemoveAll(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating or truncating it, and the folders
// above it when missing.
inline bool WriteFile(const std::string& path, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  return fd.ok() && WriteAll(fd->get(), content).ok() && fd->Close().ok();
}

// The content of `path`, or "<missing>" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  return text ? *text : "<missing>";
}

// Whether `path` names anything, a symbolic link itself included.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs `command` with /bin/sh and returns its standard output; `status` gets
// the exit status (-1 when it did not exit normally).
inline std::string RunShell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "re");
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Single-quotes `text` for /bin/sh.
inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace velk::testing
