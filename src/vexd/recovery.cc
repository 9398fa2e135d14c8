#include "vexd/recovery.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/archive.h"
#include "common/file_helpers.h"
#include "common/host.h"
#include "common/http_helpers.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/protocol.h"
#include "common/wire.h"
#include "vexd/booking.h"
#include "vexd/clock.h"
#include "vexd/ending.h"
#include "vexd/monitor.h"

namespace velk::vexd {

namespace {

// One folder found under the simulations directory.
struct DIR {
  std::string Dir;
  bool InDispatcher = false;
};

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A folder name as a SID: an optional sign and decimal digits (leading zeros
// allowed, so "042" is 42), nothing else, within the signed 64-bit range.
std::optional<int64_t> FolderSID(const std::string& name) {
  std::string_view digits = name;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed with its sign so that the most negative value fits.
  std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The folders directly under `root` (symbolic links are not folders), in
// name order. A read error is logged and gives no folders, so none of them
// is deleted as unreported.
std::vector<DIR> ReadSimulationFolders(const std::string& root) {
  auto names = ReadDirNames(root);
  if (!names) {
    Logf("RebuildSimulatorList: error reading directory: {}: {}\n", root, names.error().message());
    return {};
  }
  std::vector<DIR> folders;
  for (auto& name : *names) {
    struct stat st;
    if (lstat(JoinPath(root, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      folders.push_back({std::move(name), false});
    }
  }
  return folders;
}

bool OnlySpace(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// A reply that decodes but names no job list at all (an error record, JSON
// null, a bare list) must not be read as "no jobs": that would delete every
// folder. Only an object with a "Data" member counts.
bool HoldsJobList(const std::string& body) {
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return false;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    std::string key = it.key();
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (key == "data") return it->is_array() || it->is_null();
  }
  return false;
}

// The dispatcher's list of this machine's jobs; nullopt when there is no
// usable answer (logged here), in which case nothing may be deleted.
std::optional<std::vector<QueueItem>> GetMachineQueue(const DaemonSettings& settings,
                                                      const std::string& machine_id) {
  Command cmd = MakeCommand("GetMachineQueue", "vexd", MachineQueueRequest{machine_id});
  std::optional<std::string> body = SendRequestBody(settings.cfg.FQDispatcherURL, Encode(cmd));
  if (!body || OnlySpace(*body)) {
    Log("dispatcher has no jobs currently pending on this machine\n");
    return std::nullopt;
  }
  auto list = Decode<QueueListResponse>(*body);
  Error err = list ? Error() : list.error();
  if (err.ok() && !HoldsJobList(*body)) {
    err = Error(EBADMSG, "the reply holds no \"Data\" list of jobs");
  }
  if (!err.ok()) {
    Logf("Error unmarshaling response: {}\n", err.message());
    Log("RebuildSimulatorList: the dispatcher's answer is not a whole job list; keeping every "
        "simulation directory and taking up no job until the next start\n");
    return std::nullopt;
  }
  return std::move(list->Data);
}

// Waits until the run list has a free slot, calling `waiting` on each
// look. false when the process cancellation trips first.
bool WaitForFreeSlot(const DaemonSettings& settings, DaemonState& state,
                     const std::stop_token& stop, const std::function<void()>& waiting) {
  while (static_cast<int64_t>(state.sims.Count()) >= settings.cfg.MaxSimulations) {
    if (waiting) waiting();
    if (!SleepUnlessStopped(RealClock(), settings.recovery.slotWait, stop)) return false;
  }
  return true;
}

void startMonitor(const DaemonSettings& settings, DaemonState& state, Simulation sim);

// The job's simulator may still be alive: its launcher runs, or (when the
// launcher cannot be known) a status probe ran out of time. Such a job is
// never laid out again: it is watched as a running one, by a monitor that
// keeps looking for its status port. true when it was taken up so.
bool reattachLiveLauncher(const DaemonSettings& settings, DaemonState& state, int64_t sid) {
  LauncherCheck launcher = CheckJobLauncher(settings, sid);
  if (launcher.state == LauncherState::kGone) return false;
  if (launcher.state == LauncherState::kUnknown) {
    if (SimulatorAnswersFor(settings, sid) == ScanAnswer::kNo) return false;
    Logf("vexd >>>> sid = {}: its launcher cannot be known and a simulator may still answer\n",
         sid);
  } else {
    Logf(
        "vexd >>>> sid = {}: its launcher (pid {}) still runs; watching it instead of booking it "
        "again\n",
        sid, launcher.pid);
  }
  Simulation sim;
  sim.Cmd = launcher.pid;
  sim.SID = sid;
  sim.Directory = settings.SimulationDir(sid);
  state.sims.Add(sid, launcher.pid);
  startMonitor(settings, state, std::move(sim));
  return true;
}

// Rebook, unless the job's simulator may still be alive or this machine
// takes no jobs at all. With `later`, the Rebook is only noted there, to be
// made once every job has been looked at and a slot is free. The result is
// only logged: a refusal (booking paused) leaves the job to the next start.
void rebook(const DaemonSettings& settings, DaemonState& state, int64_t sid, Rebooks* later) {
  if (reattachLiveLauncher(settings, state, sid)) return;
  if (settings.cfg.MaxSimulations <= 0) {
    Logf("vexd >>>> not rebooking sid = {}: MaxSimulations is {}, so this machine takes no jobs\n",
         sid, settings.cfg.MaxSimulations);
    return;
  }
  if (later != nullptr) {
    later->sids.push_back(sid);
    return;
  }
  if (Error err = bookAndRunSimulation(settings, state, "Rebook", sid); !err.ok()) {
    Logf("vexd >>>> Rebook of sid = {} not done: {}\n", sid, err.message());
  }
}

void startMonitor(const DaemonSettings& settings, DaemonState& state, Simulation sim) {
  if (Error err = StartMonitorTask(settings, state, std::move(sim)); !err.ok()) {
    Logf("RebuildSimulatorList: {}\n", err.message());
  }
}

// Sends EndSimulation. A refusal that no later attempt can change (the job
// was deleted at the dispatcher since it listed it) moves the results out
// of the simulations folder, where the next start would delete them.
Error sendEndReport(const DaemonSettings& settings, DaemonState& state, const Simulation& sim) {
  int status = 0;
  Error err = sendEndSimulationRequest(settings, state, sim, nullptr, &status);
  if (!err.ok() && status != 0 && ClassifyRefusal(status) == Refusal::kFinal) {
    Error kept = GiveUpDelivery(settings, state, sim,
                                fmt::format("EndSimulation refused with status {}", status));
    if (!kept.ok()) Logf("Simulation: {} - {}\n", sim.SID, kept.message());
  }
  return err;
}

}  // namespace

Simulation buildSimFromQueueItem(const DaemonSettings& settings, const QueueItem& item) {
  Simulation sim;
  sim.SID = item.SID;
  sim.Directory = settings.SimulationDir(item.SID);
  sim.ConfigFile = item.File;
  return sim;
}

FoundFiles findSimulationFile(const std::string& directory) {
  FoundFiles packages = findFilesBelow(directory, [](const std::string& path) {
    return path.size() >= 7 && path.compare(path.size() - 7, 7, ".tar.gz") == 0;
  });
  if (!packages.paths.empty()) return packages;
  return findConfigFile(directory);
}

Result<bool> recoverBasedOnFiles(const DaemonSettings& settings, DaemonState& state,
                                 Simulation& sim, Rebooks* later) {
  auto names = GetFilenamesInDir(sim.Directory);
  if (!names) {
    if (names.error().Is(ENOENT)) {
      Logf("recoverBasedOnFiles: no simulation directory for SID={}, rebooking ...\n", sim.SID);
      rebook(settings, state, sim.SID, later);
      return true;
    }
    Logf("Simulation: {} - error occurred lookng for config file in {}: error: {}\n", sim.SID,
         sim.Directory, names.error().message());
    return names.error();
  }
  bool finished = std::any_of(names->begin(), names->end(), [](const std::string& n) {
    return n.find("finrep.csv") != std::string::npos;
  });
  if (!finished) return false;

  if (auto archived = archiveSimulationResults(settings, state, sim); !archived) {
    Logf("Simulation: {} - error occurred archiving results: error: {}\n", sim.SID,
         archived.error().message());
    return archived.error();
  }
  if (Error err = sendEndReport(settings, state, sim); !err.ok()) {
    Logf("Simulation: {} - error occurred sending end request: error: {}\n", sim.SID,
         err.message());
    return err;
  }
  Logf("Successfully archived results for simulation: {}\n", sim.SID);
  return true;
}

void recoverExecutingSimulation(const DaemonSettings& settings, DaemonState& state,
                                const QueueItem& item, Rebooks* later) {
  Logf(
      "vexd >>>> RECOVER EXECUTING SIMULATION - attempting to recover an executing simulation, "
      "sid = {}\n",
      item.SID);
  Simulation sim = buildSimFromQueueItem(settings, item);
  if (FindRunningSimulator(settings, state, sim)) {
    Logf("vexd >>>> connected with running simulator for sid = {}\n", sim.SID);
    startMonitor(settings, state, std::move(sim));
    return;
  }
  auto handled = recoverBasedOnFiles(settings, state, sim, later);
  if (!handled || *handled) return;
  Logf("vexd >>>> rebooking sid = {}\n", sim.SID);
  rebook(settings, state, sim.SID, later);
}

void recoverBookedSimulation(const DaemonSettings& settings, DaemonState& state,
                             const QueueItem& item, Rebooks* later) {
  Logf(
      "vexd >>>> RECOVER BOOKED SIMULATION - attempting to recover a booked simulation, sid = "
      "{}\n",
      item.SID);
  Simulation sim = buildSimFromQueueItem(settings, item);
  auto handled = recoverBasedOnFiles(settings, state, sim, later);
  if (!handled) {
    if (!handled.error().Is(ENOENT)) return;
    Logf("recoverBookedSimulation: {} - error occurred looking for files in {}: error: {}\n",
         sim.SID, sim.Directory, handled.error().message());
  } else if (*handled) {
    Log("vexd >>>> booked simulation recovered\n");
    return;
  }

  FoundFiles found = findSimulationFile(sim.Directory);
  if (!found.err.ok()) {
    Logf("recoverBookedSimulation: {} - error occurred looking for config file in {}: error: {}\n",
         sim.SID, sim.Directory, found.err.message());
  }
  if (found.paths.empty()) {
    Logf("Simulation for SID: {} - Missing config file in directory: {}\n", sim.SID, sim.Directory);
    Logf("Rebooking SID={}...\n", sim.SID);
    rebook(settings, state, sim.SID, later);
    return;
  }
  handled = recoverBasedOnFiles(settings, state, sim, later);
  if (!handled || *handled) return;
  if (FindRunningSimulator(settings, state, sim)) {
    startMonitor(settings, state, std::move(sim));
    return;
  }
  rebook(settings, state, sim.SID, later);
}

void recoverArchiveSimResults(const DaemonSettings& settings, DaemonState& state,
                              const QueueItem& item, Rebooks* later) {
  Logf(
      "vexd >>>> RECOVER ARCHIVED SIMULATION RESULTS - attempting to archive simulation results "
      "for sid = {}\n",
      item.SID);
  Simulation sim = buildSimFromQueueItem(settings, item);
  auto names = GetFilenamesInDir(sim.Directory);
  if (!names) {
    Logf("vexd >>>> Simulation: {} - error while loading filenames in {}: error: {}\n", sim.SID,
         sim.Directory, names.error().message());
    return;
  }

  // Only a regular file counts as the archive. Anything else under its
  // name (a folder, a link, a FIFO that would block the open before the
  // daemon is ready) is moved aside and the archive built again, so the
  // results still reach the dispatcher.
  if (auto aside = MoveAsideResultsName(sim.Directory); !aside) {
    Logf("vexd >>>> Simulation: {} - {}\n", sim.SID, aside.error().message());
  }
  bool have_archive = OpenResultsArchive(sim.Directory).ok();
  if (have_archive) {
    // The archive is renamed into place only when whole, but a disk that
    // filled up or a copy by hand can still leave a damaged one: it is
    // never sent, and is built again from the job's files.
    std::string path = JoinPath(sim.Directory, kResultsArchive);
    if (Error err = CheckTarGz(path); !err.ok()) {
      Logf("vexd >>>> Simulation: {} - {} is not a complete archive ({}); rebuilding it\n", sim.SID,
           path, err.message());
      unlink(path.c_str());
      have_archive = false;
    }
  }
  if (!have_archive) {
    if (!Contains(*names, "finrep.csv") && !Contains(*names, "simstats.csv")) {
      Logf("vexd >>>> NO RESULTS FROM SIMULATOR FOUND for SID: {}\n", sim.SID);
      Logf("vexd >>>> REBOOKING SID: {} TO PROPERLY GENERATE RESULTS\n", sim.SID);
      rebook(settings, state, sim.SID, later);
      return;
    }
    if (auto archived = archiveSimulationResults(settings, state, sim); !archived) {
      Logf("vexd >>>> Simulation: {} - error creating results archive in {}: error: {}\n", sim.SID,
           sim.Directory, archived.error().message());
      return;
    }
  }
  if (Error err = sendEndReport(settings, state, sim); !err.ok()) {
    Logf("Failed to send end simulation request: {}", err.message());
    return;
  }
  Logf("vexd >>>> Simulation: {} - results archived in {}\n", sim.SID, sim.Directory);
}

Error RebuildSimulatorList(const DaemonSettings& settings, DaemonState& state,
                           const RecoveryHooks& hooks) {
  auto machine = GetLinuxUUID(settings.machineId);
  if (!machine) return machine.error().Wrap("failed to get machine ID");

  std::optional<std::vector<QueueItem>> items = GetMachineQueue(settings, *machine);
  if (!items) {
    if (hooks.decided) hooks.decided();
    return Error();
  }

  std::string root = settings.SimulationsRoot();
  std::vector<DIR> folders = ReadSimulationFolders(root);
  Logf("VEXD: number of in-progress directories found in {} at startup: {}\n", settings.vexdHomeDir,
       folders.size());
  if (!folders.empty()) {
    Logf("VEXD: dispatcher reports {} simulations belonging to this machine\n", items->size());
    std::string sids = "      SIDs = ";
    for (const auto& item : *items) sids += fmt::format("{} ", item.SID);
    Logf("{}\n", sids);
    Log("VEXD: these SID simulation directories are in vexd's simulation directory:\n");
    std::string dirs = "      DIRS = ";
    for (const auto& folder : folders) dirs += fmt::format("{} ", folder.Dir);
    Logf("{}\n", dirs);
  }

  for (const auto& item : *items) {
    for (auto& folder : folders) {
      if (FolderSID(folder.Dir) == item.SID) {
        Logf("Found simulation to recover: {}\n", item.SID);
        folder.InDispatcher = true;
        break;
      }
    }
  }
  for (const auto& folder : folders) {
    if (folder.InDispatcher) continue;
    Logf("Deleting simulation not found in dispatcher: {}\n", folder.Dir);
    (void)RemoveAll(JoinPath(root, folder.Dir));
  }

  // With no slot at all the wait for one would never end; re-attaching and
  // reporting add no load, so they still happen, and Rebooks are skipped.
  if (settings.cfg.MaxSimulations <= 0 && !items->empty()) {
    Logf(
        "VEXD: MaxSimulations is {}: running simulators are re-attached and finished jobs "
        "reported, but no job is booked again\n",
        settings.cfg.MaxSimulations);
  }
  // Every job is looked at first: re-attaching and reporting never wait for
  // a slot, and the jobs found running count against the slots before any
  // job is booked again.
  Rebooks later;
  for (const auto& item : *items) {
    switch (item.State) {
      case kStateBooked:
        recoverBookedSimulation(settings, state, item, &later);
        break;
      case kStateExecuting:
        recoverExecutingSimulation(settings, state, item, &later);
        break;
      case kStateFinished:
        recoverArchiveSimResults(settings, state, item, &later);
        break;
      default:
        break;
    }
  }
  if (hooks.decided) hooks.decided();
  std::stop_token stop = state.cancel.get_token();
  for (int64_t sid : later.sids) {
    if (static_cast<int64_t>(state.sims.Count()) >= settings.cfg.MaxSimulations) {
      Logf("vexd >>>> sid = {} waits for a free slot to be booked again\n", sid);
    }
    if (!WaitForFreeSlot(settings, state, stop, hooks.waiting)) return Error();
    rebook(settings, state, sid, nullptr);
  }
  return Error();
}

}  // namespace velk::vexd
