// The monitor task of one simulation: find the simulator's status endpoint,
// poll it until the simulator stops answering, then end the simulation
// (archive and report, see ending.h). When the simulator never answers, the
// files of the simulation directory decide how it ends.
//
// Thread rules: each monitor task owns its Simulation record; no other task
// touches it. Shared state is reached only through the run list and archive
// building (state.h holds both). The functions below other than
// StartMonitorTask and monitorSimulator run on the calling task and may be
// called from any task. `settings` and `state` must outlive every monitor
// task started with them (DaemonState waits for them when it goes away).
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "common/error.h"
#include "vexd/clock.h"
#include "vexd/settings.h"
#include "vexd/simulation.h"
#include "vexd/state.h"

namespace velk::vexd {

// A simulator whose launcher still runs (launcher.h) is never taken for
// stopped by its status port alone: scans that find nothing and polls that
// fail or time out are retried until unansweredLimit has passed without a
// single answer; then the job ends as one whose simulator stopped (or never
// answered). When the launcher has ended, or cannot be known, a failed poll
// ends polling at once and timeoutsToStop time-outs in a row do the same.
//
// Starts monitorSimulator(sim) on a task of its own and returns at once.
// The task ends when the simulation has been ended or given up, or when the
// process cancellation (state.cancel) trips during one of its waits. Fails
// only when the system refuses a new thread (EAGAIN).
Error StartMonitorTask(const DaemonSettings& settings, DaemonState& state, Simulation sim);

// The body of a monitor task (see the file comment). Its waits end early,
// and the task with them, when `stop` trips (the process cancellation by
// default). Returns nothing.
void monitorSimulator(const DaemonSettings& settings, DaemonState& state, Simulation sim,
                      std::stop_token stop);
// The same, ended by the process cancellation (state.cancel).
inline void monitorSimulator(const DaemonSettings& settings, DaemonState& state, Simulation sim) {
  monitorSimulator(settings, state, std::move(sim), state.cancel.get_token());
}

// Scans the status ports upwards for a reply whose "SID" equals sim.SID. On
// success fills SimPort, BaseURL and FQSimStatusURL, adds the simulation to
// the run list (no process handle) and returns true. Logs the ports that
// refused, and every other probe failure.
bool FindRunningSimulator(const DaemonSettings& settings, DaemonState& state, Simulation& sim);

// Whether a simulator answers on one of the status ports with `sid`:
// kAnswers when one does; kPerhaps when none does but a probe ran out of
// time (a busy simulator, perhaps this one); kNo otherwise. Has no effect
// on the run list; probe failures are not logged.
enum class ScanAnswer { kAnswers, kPerhaps, kNo };
ScanAnswer SimulatorAnswersFor(const DaemonSettings& settings, int64_t sid);

}  // namespace velk::vexd
