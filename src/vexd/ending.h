// Ending a simulation: the results archive and the three end reports to the
// dispatcher (EndSimulation, SimulationErrorWithFile, SimulationError).
// Once the dispatcher accepts a report, the simulation directory is deleted
// and the run-list entry removed.
//
// Thread rules: callable from any task. archiveSimulationResults holds the
// archive lock of state.maintenance (maintenance_lock.h) for its whole run
// (one archive at a time in the process) and takes no other lock; the report functions hold no lock
// while they talk to the dispatcher and take the run list's lock only inside its methods.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/archive.h"
#include "common/error.h"
#include "common/fd.h"
#include "vexd/results_archive.h"
#include "vexd/settings.h"
#include "vexd/simulation.h"
#include "vexd/state.h"

namespace velk::vexd {

// Name of the results archive in the simulation directory. The archive is
// first written under a fresh name ".results-<random>.tmp", created
// exclusively (so nothing a job left in its folder can take its place) and
// matched by no member pattern, then renamed once complete, so a
// results.tar.gz on disk is always whole.
inline constexpr const char* kResultsArchive = kResultsArchiveName;

// What an error report does with the simulation directory: deleted once
// the dispatcher accepts, or kept because results in it could not be packed
// or sent (a local failure must never cost the results). A kept directory
// is moved to UndeliveredDir(SID) before the report goes out: the
// dispatcher forgets an errored job, and the recovery at the next start
// deletes every folder of the simulations folder that it does not list.
enum class OnAccept { kDeleteDirectory, kKeepDirectory };

// "undelivered/<SID>" beside the simulations folder (under the same parent,
// so a rename moves it): where the folders of jobs whose results never
// reached the dispatcher are kept for the operator. Nothing of the daemon
// reads or deletes them.
std::string UndeliveredDir(const DaemonSettings& settings, int64_t sid);

// Moves the simulation directory to UndeliveredDir(SID), creating the
// undelivered folder when missing; when that name is taken (an earlier job
// of the same SID), to "<SID>.2", "<SID>.3", ... Logs one line with the new
// path and returns it. Errors: "keep undelivered results of SID=<sid>:
// <cause>" (mkdir or rename; the directory then stays where it was).
Result<std::string> MoveToUndelivered(const DaemonSettings& settings, const Simulation& sim);

// Whether a failure of building the archive is a fault of the local system
// that may pass by itself (ENOSPC, EMFILE, ENFILE, ENOMEM, EIO), so that
// building it again later is worth a try.
bool IsPassingLocalFault(const Error& err);

// What a refused end report (an HTTP status other than 200) leads to.
enum class Refusal {
  kRetry,         // 5xx and anything else: tried again without end
  kRetryForADay,  // other 4xx: tried again for at most kRefusalRetryLimit
  kFinal,         // 404, 410: the dispatcher no longer has the job
};
Refusal ClassifyRefusal(int status);
inline constexpr std::chrono::hours kRefusalRetryLimit{24};

// Gives up on delivering the results: moves the directory to
// UndeliveredDir(SID), logs one line with `reason` and the new place, and
// removes the run-list entry (frees the slot). No report is sent. When the
// move fails the entry stays and the failure is returned, so the caller
// tries again later rather than leave the results where the next start
// would delete them.
Error GiveUpDelivery(const DaemonSettings& settings, DaemonState& state, const Simulation& sim,
                     const std::string& reason);

// When <dir>/results.tar.gz exists and is not a regular file (a folder, a
// link, a FIFO: nothing the daemon wrote), renames it to a free name
// "results.tar.gz.not-an-archive.<n>" in `dir` and logs one line. Returns
// the new name, or "" when nothing was moved. Errors: lstat or rename of
// the entry.
Result<std::string> MoveAsideResultsName(const std::string& dir);

// Opens <dir>/results.tar.gz for reading without following a symbolic link
// (ELOOP) and only when it is a regular file (EINVAL otherwise; a FIFO never
// blocks the open). Errors read "open <path>: ..." or "<path>: not a
// regular file".
Result<Fd> OpenResultsArchive(const std::string& dir);

// Writes <Directory>/results.tar.gz from the directory's own files that
// match "*.json5", "*.csv", "*.log", "*.tar.gz" (in that order, each
// pattern's names in byte order; an earlier results.tar.gz left out),
// members named by their bare names, without changing the working
// directory. The archive is written through the descriptor that created its
// temporary file; a non-regular entry under the final name is moved aside
// (MoveAsideResultsName) before the rename. Returns the
// number of files archived; 0 with no archive written when nothing matched.
// Errors (count 0): "archiveSimulationResults: SID=<sid>, failed to read
// simulation directory <dir>: <cause>", "... failed to create archive file:
// <cause>", "... failed to add file <name> to archive: <cause>", "... failed
// to finish archive file: <cause>". A failed run leaves any earlier
// results.tar.gz as it was.
Result<int> archiveSimulationResults(const DaemonSettings& settings, DaemonState& state,
                                     const Simulation& sim);

// Uploads <Directory>/results.tar.gz (streamed from disk) with `command`
// (EndSimulation or SimulationErrorWithFile) and `message`. On status 200
// deletes the directory and removes the run-list entry. Errors:
// "tellDispatcherEndSimulation: failed to open file: <cause>" (nothing sent),
// "... failed to send request: <cause>", "... unexpected status code: <n>"
// (nothing deleted), "... failed to remove directory: <cause>" (accepted,
// entry stays). `accepted`, when given, tells whether the dispatcher
// answered 200; `status`, when given, receives the reply's HTTP status (0
// when no reply came).
Error tellDispatcherEndSimulation(const DaemonSettings& settings, DaemonState& state,
                                  const Simulation& sim, const std::string& command,
                                  const std::string& message, bool* accepted = nullptr,
                                  int* status = nullptr);

// tellDispatcherEndSimulation(sim, "EndSimulation", "").
Error sendEndSimulationRequest(const DaemonSettings& settings, DaemonState& state,
                               const Simulation& sim, bool* accepted = nullptr,
                               int* status = nullptr);

// Sends SimulationError with `message` as bare JSON. The reply must decode
// as a status record (even with 200); then 200 deletes the directory and
// removes the run-list entry. Errors name the step: "noClueEndSimulation:
// failed to send request: ...", "... failed to decode reply: ...",
// "... unexpected status code: <n>, body: <text>", "... failed to remove
// directory: ...", or the read error of the reply body itself.
// The reply body is read up to 1 MiB; a longer one fails (EMSGSIZE) as
// undecodable. With kKeepDirectory an accepted report leaves the directory.
Error noClueEndSimulation(const DaemonSettings& settings, DaemonState& state, const Simulation& sim,
                          const std::string& message,
                          OnAccept onAccept = OnAccept::kDeleteDirectory);

// The error ending: SimulationErrorWithFile when `archivePath` is not empty
// (the archive sent is always <Directory>/results.tar.gz), else
// SimulationError. Failures are logged. The run-list entry is always
// removed.
// With kKeepDirectory (SimulationError only) the directory is first moved
// to UndeliveredDir(SID) and stays there whatever the dispatcher answers;
// when it cannot be moved no report is sent (the dispatcher keeps listing
// the job, so the recovery at the next start takes it up) and the log says
// so.
void ErrorEndThisSimulation(const DaemonSettings& settings, DaemonState& state,
                            const Simulation& sim, const std::string& message,
                            const std::string& archivePath,
                            OnAccept onAccept = OnAccept::kDeleteDirectory);

}  // namespace velk::vexd
