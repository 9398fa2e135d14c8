/*
 * Starts child processes with posix_spawn in three ways: detached in a process group of its own
 * (SpawnInOwnGroup, later handed to ReleaseChild), run and waited for without a limit (RunToExit),
 * and run with its stdout read through a pipe under a deadline (RunAndCapture). Each call builds a
 * FileActions and SpawnAttr pair that lives only for that call. Each sends stdin from /dev/null,
 * closes descriptors from 3 up and resets signals through PrepareAttr. WaitForPid is the blocking
 * reap they share.
 */
#include "vexd/children.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/fd.h"

extern char** environ;

namespace velk::vexd {
namespace {

// Owners of the two posix_spawn setup objects.
class FileActions {
 public:
  // Init is tied to construction and destroy to destruction, so every early return in the spawn
  // functions releases the object; copying is deleted so no object is destroyed twice.
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Empty signal mask and default dispositions for the signals a daemon
// commonly blocks or ignores; `own_group` adds a process group of its own.
int PrepareAttr(SpawnAttr& attr, bool own_group) {
  // `empty` becomes the child's signal mask; `defaults` lists the signals whose dispositions are
  // reset, which takes effect only because POSIX_SPAWN_SETSIGDEF is among the flags.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (int rc = posix_spawnattr_setsigmask(attr.get(), &empty)) return rc;
  if (int rc = posix_spawnattr_setsigdefault(attr.get(), &defaults)) return rc;
  if (own_group) {
    // A process group of 0 means the child's own pid, so the child leads a new group.
    if (int rc = posix_spawnattr_setpgroup(attr.get(), 0)) return rc;
  }
  // The flags are set last: the calls above only record values, and the flags decide which of them
  // are applied. The first nonzero return, an errno value, is passed back unchanged.
  return posix_spawnattr_setflags(attr.get(), flags);
}

// The vector points into `program` and `args` without copying them, so both must outlive its use
// in the spawn call; the trailing null ends the list as exec expects.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for `pid` alone, retrying interrupted waits. Returns the wait status.
int WaitForPid(pid_t pid) {
  int status = 0;
  // A failure other than EINTR returns -1 and leaves errno set, which RunToExit reads for its
  // error.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

Result<pid_t> SpawnInOwnGroup(const DetachedChild& child) {
  FileActions fa;
  SpawnAttr attr;
  int rc = 0;
  // File actions run in the child in the order added, so the two dup2 calls copy an `outputFd`
  // above 2 onto stdout and stderr before closefrom(3) closes it. The || chain stops at the first
  // nonzero return and leaves it in rc. An empty workDir makes the && false, so the chain goes on
  // without a chdir.
  if ((rc = posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0)) ||
      (rc = posix_spawn_file_actions_adddup2(fa.get(), child.outputFd, 1)) ||
      (rc = posix_spawn_file_actions_adddup2(fa.get(), child.outputFd, 2)) ||
      (!child.workDir.empty() &&
       (rc = posix_spawn_file_actions_addchdir_np(fa.get(), child.workDir.c_str()))) ||
      (rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3)) ||
      (rc = PrepareAttr(attr, true))) {
    return Error::Sys(rc, "posix_spawn setup", child.program);
  }
  auto argv = Argv(child.program, child.args);
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: `program` is used as a path and is not searched for in PATH.
  rc = posix_spawn(&pid, child.program.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return Error::Sys(rc, "posix_spawn", child.program);
  return pid;
}

void ReleaseChild(pid_t pid) {
  // waitpid on 0 or a negative pid would wait for a whole group or any child, so such a pid is
  // ignored.
  if (pid <= 0) return;
  try {
    std::thread([pid] { WaitForPid(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is left unreaped, a zombie once it
    // ends; it runs on all the same.
  }
}

std::string ChildExit::Text() const {
  // An exit code wins over a signal; with neither (exitStatus -1, termSignal 0) the text is
  // "signal: unknown".
  if (exitStatus >= 0) return fmt::format("exit status {}", exitStatus);
  std::string name = termSignal > 0 ? strsignal(termSignal) : "unknown";
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

Result<ChildExit> RunToExit(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir) {
  FileActions fa;
  SpawnAttr attr;
  int rc = 0;
  if ((rc = posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0)) ||
      (!workDir.empty() &&
       (rc = posix_spawn_file_actions_addchdir_np(fa.get(), workDir.c_str()))) ||
      (rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3)) ||
      (rc = PrepareAttr(attr, false))) {
    return Error::Sys(rc, "posix_spawn setup", program);
  }
  auto argv = Argv(program, args);
  pid_t pid = 0;
  // posix_spawnp searches PATH when `program` holds no slash; stdout and stderr get no file
  // action, so the child writes where the daemon does.
  rc = posix_spawnp(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return Error::Sys(rc, "posix_spawn", program);
  int status = WaitForPid(pid);
  // errno still holds the failed waitpid's error, left by WaitForPid.
  if (status == -1) return Error::Sys(errno, "waitpid", program);
  ChildExit out;
  // The exit code is kept only for a normal exit and the signal only for a death by signal; the
  // other field keeps -1 or 0.
  out.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return out;
}

Result<CapturedRun> RunAndCapture(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit, size_t maxOutput) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of any other child spawned meanwhile; the dup2 onto descriptor 1
  // gives this child a copy without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::Sys(errno, "pipe2");
  Fd read_end(fds[0]), write_end(fds[1]);

  FileActions fa;
  SpawnAttr attr;
  int rc = 0;
  if ((rc = posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0)) ||
      (rc = posix_spawn_file_actions_adddup2(fa.get(), write_end.get(), 1)) ||
      (rc = posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0)) ||
      (rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3)) ||
      (rc = PrepareAttr(attr, false))) {
    return Error::Sys(rc, "posix_spawn setup", program);
  }
  auto argv = Argv(program, args);
  pid_t pid = 0;
  rc = posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return Error::Sys(rc, "posix_spawn", program);
  write_end = Fd();  // so the read end sees end of file when the child exits

  CapturedRun run;
  // One deadline covers both the reading and the wait for the exit below.
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    // The cast truncates, so less than a millisecond left counts as 0 and ends the reading as a
    // timeout; poll takes whole milliseconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;  // the next round sees the deadline
    // Any other poll error ends the reading as if the output had ended; the exit is then waited
    // for below.
    if (n < 0) break;
    ssize_t got = read(read_end.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output: the child closed it or exited
    // The room left is maxOutput minus what is kept, never below zero. With maxOutput 10 and 8
    // bytes kept, a read of 4096 keeps 2. Later reads keep nothing but still drain the pipe, so
    // the child is not left blocked on a full pipe.
    size_t keep =
        std::min(static_cast<size_t>(got), maxOutput - std::min(maxOutput, run.output.size()));
    run.output.append(buf, keep);
  }
  // A child that closed its output but never exits is still bounded by the
  // deadline; one that timed out is killed.
  if (!timed_out) {
    for (;;) {
      int status = 0;
      // WNOHANG returns 0 while the child runs; checking every 10 ms keeps this wait under the
      // same deadline instead of blocking in waitpid.
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return run;
      }
      if (r < 0 && errno != EINTR) return Error::Sys(errno, "waitpid", program);
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Reached on a timeout, or when the child is still running at the deadline after its output
  // ended. SIGKILL goes to the child's pid alone, and the reap leaves no zombie.
  kill(pid, SIGKILL);
  WaitForPid(pid);
  // The limit is printed in seconds with {:g}: 2500 ms gives "no exit within 2.5s".
  auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(limit).count();
  return Error(ETIMEDOUT, fmt::format("{}: no exit within {:g}s", program, secs));
}

}  // namespace velk::vexd
