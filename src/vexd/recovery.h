// Start-up recovery: simulators outlive the daemon, so a starting daemon
// reconciles the dispatcher's list of this machine's jobs, the folders under
// the simulations directory and the simulators that still answer on their
// status ports. Folders of jobs the dispatcher does not report are deleted;
// each reported job is re-attached to its running simulator (a monitor task
// polls it), ended from the result files it left (archive, EndSimulation),
// or booked again (Rebook).
//
// Safety rules beyond the reconciliation itself:
// - No answer from the dispatcher, or an answer that is not a whole job list,
//   keeps every folder and takes up no job.
// - A results.tar.gz is sent as it is only when it reads as a complete gzip
//   tar; otherwise it is deleted and rebuilt from the job's files.
// - Results never leave through a deletion: an end report refused for good
//   (404, 410) moves the job's folder to UndeliveredDir(SID) (ending.h),
//   and folders there are never looked at.
// - Anything under the name results.tar.gz that is not a regular file is
//   moved aside, never followed or opened blocking, and the archive built
//   again.
// - Only a Rebook waits for a free slot, and only after every job has been
//   looked at: re-attaching and reporting never wait.
// - A job whose simulator may still be alive is never laid out again.
// - With MaxSimulations at 0 or below the machine takes no jobs: nothing
//   waits for a free slot, running simulators are still re-attached and
//   finished jobs reported, but no job is booked again.
// - While booking is paused, bookAndRunSimulation refuses every Rebook.
//
// Thread rules: runs on the main task, before the first booking attempt,
// while the control API and the monitor tasks it starts run beside it. It
// reads the run list's length (its own lock), adds to the run list only
// through FindRunningSimulator and startSimulator, and archives under the
// archive lock (archiveSimulationResults; maintenance_lock.h). Each monitor
// task it starts owns its record from then on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/queue_item.h"
#include "vexd/launch.h"
#include "vexd/settings.h"
#include "vexd/simulation.h"
#include "vexd/state.h"

namespace velk::vexd {

// What the caller learns while the recovery runs.
struct RecoveryHooks {
  // Once every reported job has been looked at (re-attached, reported or
  // noted for a Rebook), before any Rebook waits for a free slot; also when
  // the dispatcher gave no usable answer. Not called on failure.
  std::function<void()> decided;
  // On each look for a free slot while a Rebook waits for one.
  std::function<void()> waiting;
};

// Rebooks noted while the jobs are looked at, made afterwards in order.
struct Rebooks {
  std::vector<int64_t> sids;
};

// The whole recovery. Fails only when the machine identity cannot be read
// ("failed to get machine ID: <cause>"); every other failure is logged and
// the recovery goes on. Every job is looked at without waiting; the Rebooks
// then wait, one after the other, for a free slot. Returns early (ok) when
// the process cancellation trips while it waits.
Error RebuildSimulatorList(const DaemonSettings& settings, DaemonState& state,
                           const RecoveryHooks& hooks = {});

// One reported job each, by its state: Booked, Executing, Finished. Failures
// are logged; nothing is returned. A job whose launcher still runs
// (launcher.h), or, with the launcher unknown, for which a status probe ran
// out of time, is never booked again: it is re-attached and a monitor task
// looks for its simulator. A Rebook is noted in `later` when given, else
// made at once.
void recoverBookedSimulation(const DaemonSettings& settings, DaemonState& state,
                             const QueueItem& item, Rebooks* later = nullptr);
void recoverExecutingSimulation(const DaemonSettings& settings, DaemonState& state,
                                const QueueItem& item, Rebooks* later = nullptr);
void recoverArchiveSimResults(const DaemonSettings& settings, DaemonState& state,
                              const QueueItem& item, Rebooks* later = nullptr);

// Ends the job from its result files when a file name in its directory
// contains "finrep.csv": archive (rebuilt even when one exists), then
// EndSimulation. true = handled (ended, or booked again because its
// directory could not be found); false = no result files, nothing done.
// Errors of the archive and the report are logged and returned.
Result<bool> recoverBasedOnFiles(const DaemonSettings& settings, DaemonState& state,
                                 Simulation& sim, Rebooks* later = nullptr);

// The job's package files: every non-folder path below `directory` ending in
// ".tar.gz" (walk order, with the walk's error); when there is none, what
// findConfigFile(directory) finds.
FoundFiles findSimulationFile(const std::string& directory);

// {SID, Directory = settings.SimulationDir(SID), ConfigFile = item.File}; every other
// field empty.
Simulation buildSimFromQueueItem(const DaemonSettings& settings, const QueueItem& item);

}  // namespace velk::vexd
