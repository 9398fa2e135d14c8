// The maintenance lock: simulator installations and market-data refreshes
// take turns, and no simulator starts while an installation runs.
//
// Both kinds of maintenance write into the simulator's program directory,
// and callers come from every task (start-up, a booking attempt, the daily
// task, control requests). Nothing holds back a received job or the control
// API longer than it must:
// - a refresh or a forced installation asked for while the same job already
//   runs or waits for its turn is not queued again: the caller waits for
//   that job and gets its outcome (RunShared);
// - the update check before a job starts does not wait for its turn: when
//   another maintenance job runs it is skipped (TryRunInTurn);
// - a simulator start waits only for an installation that is running.
// Lock order, stated on the members below so that scripts/thread-safety
// checks it: the turn, then the launch gate, then the archive lock; the run
// list's lock is only taken for a moment inside any of them. The archive
// lock is the one lock held across a child process (tar and the installer
// script): an installation runs only while the run list is empty, so no
// monitor waits behind it.
//
// Thread rules: every method may be called from any task. A method runs the
// caller's function with its lock held and returns what the function
// returns; the function must not call back into the same method.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <type_traits>

#include "common/error.h"
#include "common/mutex.h"

namespace velk::vexd {

class MaintenanceLock {
 public:
  // The maintenance jobs that callers share.
  enum class Job { kRefresh, kForcedInstall };

  // Runs one whole maintenance job (an update check with its installation,
  // or a market-data refresh) once no other runs.
  Error RunInTurn(const std::function<Error()>& job) EXCLUDES(turn_) {
    MutexLock lock(turn_);
    return job();
  }
  // Runs `job` in turn as the job `kind`, unless a job of that kind already
  // runs or waits for its turn: then waits for that one and returns its
  // outcome, without running `job`.
  Error RunShared(Job kind, const std::function<Error()>& job) EXCLUDES(sharedMu_, turn_);
  // Runs `job` now if no other maintenance job runs, and returns its
  // outcome; nothing (the job not run) when another one runs.
  std::optional<Error> TryRunInTurn(const std::function<Error()>& job) EXCLUDES(turn_) {
    if (!turn_.TryLock()) return std::nullopt;
    Error err = job();
    turn_.Unlock();
    return err;
  }
  // Runs an installation with simulator starts held back: a start that
  // comes meanwhile waits until the installation is over. Called inside
  // RunInTurn.
  Error RunInstallation(const std::function<Error()>& install) EXCLUDES(launchGate_) {
    MutexLock lock(launchGate_);
    return install();
  }
  // Runs `step` holding the archive lock: building one results archive, or
  // unpacking and running the simulator installer (inside RunInstallation).
  // At most one such step runs at a time in the process.
  template <class Step>
  std::invoke_result_t<Step&> RunArchiveStep(Step&& step) EXCLUDES(archive_) {
    MutexLock lock(archive_);
    return step();
  }
  // Runs a simulator start once no installation runs.
  Error RunLaunch(const std::function<Error()>& start) EXCLUDES(launchGate_) {
    MutexLock lock(launchGate_);
    return start();
  }

 private:
  Mutex turn_ ACQUIRED_BEFORE(launchGate_);
  Mutex launchGate_ ACQUIRED_AFTER(turn_);
  Mutex archive_ ACQUIRED_AFTER(launchGate_);
  // The outcome of the job of each kind that runs or waits, if any.
  Mutex sharedMu_;
  std::shared_future<Error> shared_[2] GUARDED_BY(sharedMu_);
};

inline Error MaintenanceLock::RunShared(Job kind, const std::function<Error()>& job) {
  std::promise<Error> outcome;
  std::shared_future<Error> theirs;
  const size_t slot = static_cast<size_t>(kind);
  {
    MutexLock lock(sharedMu_);
    theirs = shared_[slot];
    if (!theirs.valid()) shared_[slot] = outcome.get_future().share();
  }
  if (theirs.valid()) return theirs.get();
  Error err = RunInTurn(job);
  {
    // Cleared before the outcome is handed out, so a caller that comes
    // later runs a job of its own.
    MutexLock lock(sharedMu_);
    shared_[slot] = {};
  }
  outcome.set_value(err);
  return err;
}

}  // namespace velk::vexd
