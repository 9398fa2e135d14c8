// LogCapture: points the program's logger at a private temporary file for
// the lifetime of the object, so a test can read back exactly what was
// logged. The logger goes back to standard error afterwards.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/fd.h"
#include "common/logger.h"

namespace velk::testing {

class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/velk-log-XXXXXX";
    fd_ = Fd(::mkostemp(name, O_CLOEXEC));
    path_ = name;
    SetLogFd(fd_.get());
  }
  ~LogCapture() {
    CloseLog();
    ::unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool ok() const { return fd_.valid(); }

  // Everything logged so far.
  std::string Text() const {
    auto text = ReadWholeFile(path_);
    return text ? *text : std::string();
  }

  // The logged lines without their line breaks.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = Text();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }

  // Lines() with the "YYYY/MM/DD HH:MM:SS " prefix of each line removed.
  std::vector<std::string> Texts() const {
    static constexpr size_t kPrefix = sizeof("2024/10/21 16:21:40 ") - 1;
    std::vector<std::string> texts;
    for (auto& line : Lines())
      texts.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    return texts;
  }

  // Texts(), each with its line break: the log as written, without dates.
  std::string Undated() const {
    std::string out;
    for (const auto& text : Texts()) out += text + "\n";
    return out;
  }
  // Whether Undated() holds `text`, which may span lines.
  bool Has(const std::string& text) const { return Undated().find(text) != std::string::npos; }

 private:
  Fd fd_;
  std::string path_;
};

}  // namespace velk::testing
