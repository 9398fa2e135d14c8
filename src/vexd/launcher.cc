#include "vexd/launcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include "common/fd.h"
#include "common/file_helpers.h"
#include "common/path.h"

namespace velk::vexd {
namespace {

// /proc files are small; anything longer is not what we look for.
constexpr size_t kMaxProcFile = 64 * 1024;

Result<std::string> ReadProcFile(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return fd.error();
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Sys(errno, "read", path);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxProcFile) break;
  }
  return text;
}

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "<pid> <ticks>" with an optional line break.
bool ParseRecord(std::string_view text, pid_t& pid, unsigned long long& ticks) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto blank = text.find(' ');
  if (blank == std::string_view::npos) return false;
  return ParseNumber(text.substr(0, blank), pid) && pid > 0 &&
         ParseNumber(text.substr(blank + 1), ticks);
}

// True when the arguments of `cmdline` (NUL-separated) start with `program`
// and hold "-SID" followed by the decimal `sid`.
bool IsLauncherOf(std::string_view cmdline, const std::string& program, const std::string& sid) {
  std::vector<std::string_view> args;
  while (!cmdline.empty()) {
    auto nul = cmdline.find('\0');
    args.push_back(cmdline.substr(0, nul));
    if (nul == std::string_view::npos) break;
    cmdline.remove_prefix(nul + 1);
  }
  if (args.empty() || args[0] != program) return false;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-SID" && args[i + 1] == sid) return true;
  }
  return false;
}

// True when the working directory of `pid` is the folder `dir` names (the
// same file, compared by device and inode: a path may read the same in
// another mount namespace). A process whose directory we may not look at
// is not ruled out.
bool WorksIn(pid_t pid, const struct stat& dir) {
  struct stat cwd;
  if (::stat(fmt::format("/proc/{}/cwd", pid).c_str(), &cwd) != 0) {
    return errno == EACCES || errno == EPERM;
  }
  return cwd.st_dev == dir.st_dev && cwd.st_ino == dir.st_ino;
}

// The process table search for a launcher without a record. The daemon
// starts every launcher in its job folder, so a process elsewhere is
// another machine's or another job's, whatever its arguments say.
LauncherCheck SearchProcesses(int64_t sid, const std::string& directory,
                              const std::string& program) {
  struct stat dir;
  if (::stat(directory.c_str(), &dir) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {LauncherState::kGone, 0};
    return {LauncherState::kUnknown, 0};
  }
  auto entries = ReadDirEntries("/proc");
  if (!entries) return {LauncherState::kUnknown, 0};
  std::string sid_text = std::to_string(sid);
  for (const DirEntry& e : *entries) {
    pid_t pid = 0;
    if (!ParseNumber(std::string_view(e.name), pid) || pid <= 0 || pid == getpid()) continue;
    auto cmdline = ReadProcFile(fmt::format("/proc/{}/cmdline", pid));
    if (!cmdline || !IsLauncherOf(*cmdline, program, sid_text) || !WorksIn(pid, dir)) continue;
    auto start = ReadProcessStart(pid);
    if (!start || start->zombie) continue;
    return {LauncherState::kRunning, pid};
  }
  return {LauncherState::kGone, 0};
}

}  // namespace

Result<ProcessStart> ReadProcessStart(pid_t pid) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  auto text = ReadProcFile(path);
  if (!text) return text.error();
  // The command name in parentheses may hold blanks and parentheses; the
  // fields after the last ")" are plain: state is field 3, start time 22.
  auto close = text->rfind(')');
  if (close == std::string::npos) return Error(EBADMSG, path + ": no command name");
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // fields[0] is field 3 (state), so field 22 is fields[19].
  ProcessStart out;
  if (fields.size() < 20 || !ParseNumber(fields[19], out.ticks)) {
    return Error(EBADMSG, path + ": no start time");
  }
  out.zombie = fields[0] == "Z" || fields[0] == "X";
  return out;
}

Error WriteLauncherRecord(const std::string& directory, pid_t pid) {
  auto start = ReadProcessStart(pid);
  if (!start) return start.error();
  std::string path = JoinPath(directory, kLauncherRecord);
  std::string temporary = path + ".new";
  auto fd = OpenFile(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fd.error();
  Error err = WriteAll(fd->get(), fmt::format("{} {}\n", pid, start->ticks), "write " + temporary);
  if (Error closed = fd->Close(); err.ok()) err = closed;
  if (err.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    err = Error::Sys(errno, "rename", temporary);
  }
  if (!err.ok()) ::unlink(temporary.c_str());
  return err;
}

LauncherCheck CheckLauncher(int64_t sid, const std::string& directory, const std::string& program) {
  auto text = ReadWholeFile(JoinPath(directory, kLauncherRecord));
  pid_t pid = 0;
  unsigned long long ticks = 0;
  if (text && ParseRecord(*text, pid, ticks)) {
    auto start = ReadProcessStart(pid);
    if (start) {
      if (start->ticks == ticks && !start->zombie) return {LauncherState::kRunning, pid};
      return {LauncherState::kGone, 0};
    }
    if (start.error().Is(ENOENT) || start.error().Is(ESRCH)) return {LauncherState::kGone, 0};
    return {LauncherState::kUnknown, 0};
  }
  return SearchProcesses(sid, directory, program);
}

}  // namespace velk::vexd
