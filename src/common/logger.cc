/*
 * Formats and writes the program's log lines. Log() builds the time prefix and the text with
 * unsafe control bytes escaped, then writes the whole line while holding g_mu. The same lock
 * guards the output descriptor and whether the logger must close it, which OpenLogFile, SetLogFd
 * and CloseLog swap.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/mutex.h"

namespace velk {
namespace {

Mutex g_mu;
int g_fd GUARDED_BY(g_mu) = STDERR_FILENO;
// True only for a descriptor opened by OpenLogFile; only such a descriptor is closed when the
// output changes.
bool g_owns_fd GUARDED_BY(g_mu) = false;

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Other control bytes become a backslash, x and two lower-case hex digits: 0x1b gives \x1b.
void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
  }
}

}  // namespace

std::string LogSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (IsControl(c)) {
      AppendEscape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string LogPrefix(long long when) {
  time_t t = static_cast<time_t>(when);
  struct tm tm_local;
  localtime_r(&t, &tm_local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm_local);
  return buf;
}

void Log(std::string_view text) {
  std::string line = LogPrefix(static_cast<long long>(::time(nullptr)));
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Unlike LogSafe, line feeds and tabs pass through, so Log text may span lines.
    if (IsControl(c) && c != '\n' && c != '\t') {
      AppendEscape(line, c);
    } else {
      line += ch;
    }
  }
  // line is never empty here since the prefix comes first, so back() is valid.
  if (line.back() != '\n') line += '\n';
  // Only the write is under the lock; formatting happens before taking it.
  MutexLock lock(g_mu);
  WriteAll(g_fd, line);
}

void Fatal(std::string_view text) {
  Log(text);
  std::exit(1);
}

Error OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error::Sys(errno, "open", path);
  MutexLock lock(g_mu);
  if (g_owns_fd) ::close(g_fd);
  g_fd = fd;
  g_owns_fd = true;
  return {};
}

void SetLogFd(int fd) {
  MutexLock lock(g_mu);
  if (g_owns_fd) ::close(g_fd);
  g_fd = fd;
  g_owns_fd = false;
}

void CloseLog() {
  MutexLock lock(g_mu);
  if (g_owns_fd) ::close(g_fd);
  g_fd = STDERR_FILENO;
  g_owns_fd = false;
}

}  // namespace velk
