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

}  // namespace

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
  line += text;
  if (line.back() != '\n') line += '\n';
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
