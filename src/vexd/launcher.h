// Whether a job's launcher process still runs. A simulator counts as alive
// while its launcher runs, whatever its status port says: a busy simulator
// may answer too slowly for a probe, or briefly not at all.
//
// The launcher started by startSimulator is recorded in the job folder
// (kLauncherRecord: its pid and its start time in clock ticks since boot,
// as /proc/<pid>/stat gives it), so a pid reused by another process is
// never taken for the launcher. For a job launched without such a record
// (an earlier daemon), a running process whose argv[0] is the launcher
// program, whose arguments hold "-SID <sid>" and whose working directory is
// the job folder is taken instead (every launcher runs in its job folder;
// the folder tells apart jobs of the same SID in other mount namespaces).
//
// Thread rules: plain functions on the file system and /proc; safe from
// any task. Nothing is cached.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velk::vexd {

// The record's name inside the job folder. No results archive pattern
// matches it.
inline constexpr std::string_view kLauncherRecord = "launcher.pid";

// Writes "<pid> <start time>\n" to <directory>/launcher.pid, replacing an
// earlier record (written under a temporary name and renamed, so a reader
// never sees half a record). Errors: the process's start time cannot be
// read ("read /proc/<pid>/stat: ..."), or the file cannot be written.
Error WriteLauncherRecord(const std::string& directory, pid_t pid);

enum class LauncherState {
  kRunning,  // the job's launcher runs
  kGone,     // the recorded launcher has ended, or no process is the job's launcher
  kUnknown,  // the process table could not be read
};

struct LauncherCheck {
  LauncherState state = LauncherState::kUnknown;
  pid_t pid = 0;  // the launcher's pid when it runs
};

// The launcher of job `sid` whose folder is `directory`: by its record when
// the folder holds one that reads, else by a search of the process table
// for `program` (argv[0] exactly) with "-SID <sid>" among its arguments,
// running in `directory`; with no such folder there is no launcher.
// A record whose process has ended, or was reused by another process, is
// kGone. A zombie counts as ended.
LauncherCheck CheckLauncher(int64_t sid, const std::string& directory, const std::string& program);

// The start time of `pid` (field 22 of /proc/<pid>/stat) and whether it is
// a zombie. ENOENT when no such process exists.
struct ProcessStart {
  unsigned long long ticks = 0;
  bool zombie = false;
};
Result<ProcessStart> ReadProcessStart(pid_t pid);

}  // namespace velk::vexd
