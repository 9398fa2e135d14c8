// Starting the simulator on a booked job, the run list, and the installed
// simulator's version.
//
// Thread rules: every function here may be called from any task; the run
// list (run_list.h) takes its own lock. startSimulator runs on its caller's task (the booking
// attempt) and starts one monitor task per simulation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "vexd/launcher.h"
#include "vexd/settings.h"
#include "vexd/simulation.h"
#include "vexd/state.h"

namespace velk::vexd {

// Starts the launcher on the job file `path` (a ".json5" file or a ".tar.gz"
// package inside the simulation directory of `sid`), adds the run-list entry
// and starts the simulation's monitor task. The launcher gets exactly
//   -c <config> -SID <sid> -DISPATCHER <cfg.DispatcherURL> [-db <dir>/data/orvixdb.csv]
// (-db for packages only), its working directory is the simulation
// directory, stdout and stderr go to "sim.log" there (emptied first), stdin
// is /dev/null, and it runs in a process group of its own; it is released at
// once and never waited for. Its pid and start time are recorded in the
// simulation directory (launcher.h); a failure to record is only logged.
// Returns ok once the launcher runs; otherwise
// "startSimulator: SID=<sid>, failed to find config file[: <cause>]",
// "startSimulator: SID=<sid>, failed to create log file: <cause>" or
// "startSimulator: SID=<sid>, failed to start simulator: <cause>", with
// nothing added to the run list and no monitor started.
Error startSimulator(const DaemonSettings& settings, DaemonState& state, int64_t sid,
                     const std::string& path);

// The configuration file of a package unpacked in `directory`: the first
// path of findConfigFile whose file name does not begin with "._". `path`
// is empty when there is none; `err` holds the walk's error.
struct PackageConfig {
  std::string path;
  Error err;
};
PackageConfig findPackageConfig(const std::string& directory);

// CheckLauncher for job `sid` in its simulation directory, with the
// installed launcher program (settings.programs.orvshell).
LauncherCheck CheckJobLauncher(const DaemonSettings& settings, int64_t sid);

// Every file below `directory` (the directory itself included, depth first,
// each folder's entries in byte order of their names) whose extension is
// exactly ".json5", as full paths in walk order. A walk error (missing root,
// unreadable folder) stops the walk: the paths found so far come back with
// the error, which keeps its errno kind.
struct FoundFiles {
  std::vector<std::string> paths;
  Error err;
};
FoundFiles findConfigFile(const std::string& directory);
// The same walk, keeping the non-folder paths for which `wanted` holds.
FoundFiles findFilesBelow(const std::string& directory,
                          const std::function<bool(const std::string&)>& wanted);

// Runs "<simulator> -v" and returns the text after the first "version " in
// its trimmed output. Fails with "failed to run simulator: <cause>" when it
// cannot be started, exits non-zero, or runs past settings.programs.versionLimit
// (kind ETIMEDOUT); with "version keyword not found" when the word is
// missing.
Result<std::string> GetSimulatorVersion(const DaemonSettings& settings);

// The version text in the output of "simulator -v": trimmed at both ends,
// then everything after the first "version ". Fails with "version keyword
// not found".
Result<std::string> ParseSimulatorVersion(const std::string& output);

}  // namespace velk::vexd
