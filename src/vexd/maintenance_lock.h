// The maintenance lock: simulator installations and market-data refreshes
// take turns, and no simulator starts while an installation runs.
//
// Both kinds of maintenance write into the simulator's program directory,
// and callers come from every task (start-up, a booking attempt, the daily
// task, control requests). A second caller waits for its turn and then runs;
// nothing is refused. Lock order: the turn, then the launch gate, then
// app.mutex; the run list's lock is only taken for a moment inside either.
//
// Thread rules: every method may be called from any task. A method runs the
// caller's function with its lock held and returns what the function
// returns; the function must not call back into the same method.
#pragma once

#include <functional>

#include "common/error.h"
#include "common/mutex.h"

namespace velk::vexd {

class MaintenanceLock {
 public:
  // Runs one whole maintenance job (an update check with its installation,
  // or a market-data refresh) once no other runs.
  Error RunInTurn(const std::function<Error()>& job) EXCLUDES(turn_) {
    MutexLock lock(turn_);
    return job();
  }
  // Runs an installation with simulator starts held back: a start that
  // comes meanwhile waits until the installation is over. Called inside
  // RunInTurn.
  Error RunInstallation(const std::function<Error()>& install) EXCLUDES(launchGate_) {
    MutexLock lock(launchGate_);
    return install();
  }
  // Runs a simulator start once no installation runs.
  Error RunLaunch(const std::function<Error()>& start) EXCLUDES(launchGate_) {
    MutexLock lock(launchGate_);
    return start();
  }

 private:
  Mutex turn_;
  Mutex launchGate_;
};

}  // namespace velk::vexd
