/*
 * Starts the simulator for a booked job and provides the lookups it needs. startSimulator resolves
 * the configuration: a .json5 path is used as given, and for a .tar.gz package findPackageConfig
 * picks the first suitable .json5 below the package's folder. It then spawns the launcher in its
 * own process group with output in sim.log, records and releases it, adds the run-list entry and
 * hands a Simulation to a monitor task. The directory walk uses lstat, so symbolic links are never
 * followed. GetSimulatorVersion runs the simulator with -v and passes the output to
 * ParseSimulatorVersion.
 */
#include "vexd/launch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "common/file_helpers.h"
#include "common/logger.h"
#include "common/path.h"
#include "vexd/children.h"
#include "vexd/launcher.h"
#include "vexd/monitor.h"

namespace velk::vexd {

namespace {

// Depth-first walk below `path` (already known to be a folder), entries in
// byte order; stops at the first error.
Error WalkDir(const std::string& path, const std::function<bool(const std::string&)>& wanted,
              std::vector<std::string>& found) {
  auto names = ReadDirNames(path);
  if (!names) return names.error();
  for (const auto& name : *names) {
    std::string child = JoinPath(path, name);
    struct stat st;
    // lstat keeps a link to a folder from being walked; such a link is handed to wanted like any
    // other file.
    if (lstat(child.c_str(), &st) != 0) return Error::Sys(errno, "lstat", child);
    if (S_ISDIR(st.st_mode)) {
      if (Error err = WalkDir(child, wanted, found); !err.ok()) return err;
    } else if (wanted(child)) {
      found.push_back(child);
    }
  }
  return Error();
}

std::string SignalText(int sig) {
  std::string text = sig > 0 ? strsignal(sig) : "unknown";
  // strsignal text starts with a capital letter; lowering it gives shell wording, for example
  // "Killed" becomes "killed" in "signal: killed".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

FoundFiles findFilesBelow(const std::string& directory,
                          const std::function<bool(const std::string&)>& wanted) {
  FoundFiles result;
  struct stat st;
  if (lstat(directory.c_str(), &st) != 0) {
    result.err = Error::Sys(errno, "lstat", directory);
    return result;
  }
  // A root that is not a folder is tested itself, so findConfigFile on a .json5 file returns just
  // that file.
  if (!S_ISDIR(st.st_mode)) {
    if (wanted(directory)) result.paths.push_back(directory);
    return result;
  }
  result.err = WalkDir(directory, wanted, result.paths);
  return result;
}

FoundFiles findConfigFile(const std::string& directory) {
  return findFilesBelow(directory,
                        [](const std::string& path) { return Extension(path) == ".json5"; });
}

Error startSimulator(const DaemonSettings& settings, DaemonState& state, int64_t sid,
                     const std::string& path) {
  Logf("startSimulator:  SID = {}, Simulation File = {}\n", sid, path);
  // Only the name decides: a package path makes the config come from the unpacked folder and adds
  // the -db argument.
  bool hasDataDir = path.ends_with(".tar.gz");

  std::string configFile = path;
  if (hasDataDir) {
    // Searched from the folder holding the package, so the walk covers whatever was unpacked
    // beside it.
    PackageConfig found = findPackageConfig(DirName(path));
    if (!found.err.ok()) {
      return found.err.Rephrase(fmt::format(
          "startSimulator: SID={}, failed to find config file: {}", sid, found.err.message()));
    }
    if (found.path.empty()) {
      return Error(ENOENT, fmt::format("startSimulator: SID={}, failed to find config file", sid));
    }
    configFile = found.path;
  }

  std::string directory = settings.SimulationDir(sid);
  std::string logFile = directory + "/sim.log";
  std::vector<std::string> cmdArgs = {
      "-c", configFile, "-SID", std::to_string(sid), "-DISPATCHER", settings.cfg.DispatcherURL};
  if (hasDataDir) {
    cmdArgs.push_back("-db");
    cmdArgs.push_back(directory + "/data/orvixdb.csv");
  }
  Logf("startSimulator:  hasDataDir = {}, cmdArgs = [{}]\n", hasDataDir, fmt::join(cmdArgs, " "));

  // O_TRUNC empties a sim.log left by an earlier run in the same directory.
  auto log = OpenFile(logFile, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!log) {
    return log.error().Rephrase(fmt::format("startSimulator: SID={}, failed to create log file: {}",
                                            sid, log.error().message()));
  }
  DetachedChild child{settings.programs.orvshell, cmdArgs, directory, log->get()};
  auto pid = SpawnInOwnGroup(child);
  if (!pid) {
    return pid.error().Rephrase(fmt::format("startSimulator: SID={}, failed to start simulator: {}",
                                            sid, pid.error().message()));
  }
  Logf("startSimulator: SID={}, simulator started\n", sid);
  // Read before the release, while the launcher cannot have been reaped:
  // the record tells this launcher apart from a later process on its pid.
  if (Error err = WriteLauncherRecord(directory, *pid); !err.ok()) {
    Logf("startSimulator: SID={}, launcher not recorded: {}\n", sid, err.message());
  }
  ReleaseChild(*pid);
  (void)log->Close();  // the child holds its own copy
  Logf("startSimulator: SID={}, simulator process released\n", sid);

  Simulation sim;
  sim.Cmd = *pid;
  sim.SID = sid;
  sim.Directory = directory;
  // Added only after the spawn succeeded, so each failing return above leaves the run list
  // untouched.
  state.sims.Add(sid, *pid);
  // The simulator runs either way; without a monitor it keeps its slot
  // until the next start, whose recovery finds it again.
  if (Error err = StartMonitorTask(settings, state, std::move(sim)); !err.ok()) {
    Logf("startSimulator: SID={}, {}", sid, err.message());
  }
  return Error();
}

PackageConfig findPackageConfig(const std::string& directory) {
  FoundFiles found = findConfigFile(directory);
  // On a walk error the path is empty even when some files were found before the error.
  if (!found.err.ok()) return {"", found.err};
  // "._name" files are resource-fork copies that some archivers add; they
  // are never the configuration.
  auto it = std::find_if(found.paths.begin(), found.paths.end(),
                         [](const std::string& p) { return BaseName(p).rfind("._", 0) != 0; });
  return {it == found.paths.end() ? "" : *it, Error()};
}

LauncherCheck CheckJobLauncher(const DaemonSettings& settings, int64_t sid) {
  // The check reads the record in the simulation directory of sid, and a searched process counts
  // only when its first argument equals the orvshell program path.
  return CheckLauncher(sid, settings.SimulationDir(sid), settings.programs.orvshell);
}

Result<std::string> ParseSimulatorVersion(const std::string& output) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = output.find_first_not_of(kSpace);
  if (first == std::string::npos) return Error(EINVAL, "version keyword not found");
  auto last = output.find_last_not_of(kSpace);
  std::string trimmed = output.substr(first, last - first + 1);
  // Example: "  sim version 2.0" plus a line break trims to "sim version 2.0" and yields "2.0",
  // since 8 is the length of "version "; output of just "version" loses its blank in the trim and
  // fails.
  auto at = trimmed.find("version ");
  if (at == std::string::npos) return Error(EINVAL, "version keyword not found");
  return trimmed.substr(at + 8);
}

Result<std::string> GetSimulatorVersion(const DaemonSettings& settings) {
  auto run = RunAndCapture(settings.programs.simulator, {"-v"}, settings.programs.versionLimit);
  if (!run) return run.error().Wrap("failed to run simulator");
  if (run->exitStatus != 0) {
    // Worded as a shell reports it: "exit status 3", "signal: killed".
    std::string why = run->exitStatus >= 0 ? fmt::format("exit status {}", run->exitStatus)
                                           : fmt::format("signal: {}", SignalText(run->termSignal));
    // ECHILD marks a simulator that started but ended badly, kept apart from the wrapped errors of
    // running it.
    return Error(ECHILD, "failed to run simulator: " + why);
  }
  return ParseSimulatorVersion(run->output);
}

}  // namespace velk::vexd
