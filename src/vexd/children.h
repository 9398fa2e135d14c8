// Child processes of the daemon: the simulator launcher, which outlives us,
// and short programs whose output we read (the simulator's version query).
//
// Every child is started with posix_spawn and inherits only descriptors 0, 1
// and 2: everything above 2 is closed in the child, so no daemon socket (the
// control API's listener, a dispatcher connection) stays open in a simulator
// that runs on after the daemon ends. Signal dispositions and the signal mask
// are reset in the child, so a daemon that blocks SIGTERM for its signal task
// or ignores SIGPIPE does not pass that on.
//
// Thread rules: every function may be called from any thread. No function
// waits for any pid but its own children's, so no other wait in the process
// loses an exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace velk::vexd {

struct DetachedChild {
  std::string program;            // full path, run as argv[0]
  std::vector<std::string> args;  // arguments after argv[0]
  std::string workDir;            // the child's working directory; empty = ours
  int outputFd = -1;              // becomes the child's stdout and stderr
};

// Starts `child` in a process group of its own (group id = its pid), stdin
// from /dev/null, stdout and stderr to `outputFd`. Returns the pid. Fails
// with the errno of the start (ENOENT for a missing program, EACCES, or the
// chdir's error when `workDir` cannot be entered): "posix_spawn <program>:
// <reason>". The caller keeps `outputFd` and may close it at once.
Result<pid_t> SpawnInOwnGroup(const DetachedChild& child);

// Gives up every claim on `pid`: a detached thread waits for that pid alone
// and so reaps it when it ends, leaving no zombie. Never blocks the caller.
void ReleaseChild(pid_t pid);

struct CapturedRun {
  int exitStatus = -1;  // exit code when the child exited; -1 when killed by a signal
  int termSignal = 0;   // the signal that ended it, when one did
  std::string output;   // its standard output
};

// Runs `program` with `args`, stdin from /dev/null, stderr discarded, and
// reads its standard output until it ends. Waits at most `limit`: a child
// still running then is killed (SIGKILL to its pid) and reaped, and the call
// fails with kind ETIMEDOUT, "<program>: no exit within <n>s". A start
// failure keeps its errno ("posix_spawn <program>: <reason>"). Output beyond
// `maxOutput` bytes is read and dropped.
Result<CapturedRun> RunAndCapture(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit, size_t maxOutput = 1 << 20);

// How a child that was waited for ended.
struct ChildExit {
  int exitStatus = -1;  // exit code when the child exited; -1 when killed by a signal
  int termSignal = 0;   // the signal that ended it, when one did
  bool ok() const { return exitStatus == 0; }
  // "exit status 2" or "signal: killed".
  std::string Text() const;
};

// Runs `program` (looked up in PATH when it holds no slash) with `args`, in
// the working directory `workDir` (empty = ours) set for the child alone,
// stdin from /dev/null, its stdout and stderr shared with the daemon's, and
// waits for it to end, without a time limit. Fails only when it cannot be
// started ("posix_spawn <program>: <reason>", with the errno of the start or
// of entering `workDir`); how it ended is the result.
Result<ChildExit> RunToExit(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir = {});

}  // namespace velk::vexd
