// The monitor task of one simulation: find the simulator's status endpoint,
// poll it until the simulator stops answering, then end the simulation
// (archive and report, see ending.h). When the simulator never answers, the
// files of the simulation directory decide how it ends.
//
// Thread rules: each monitor task owns its Simulation record; no other task
// touches it. Shared state is reached only through addSimulation /
// RemoveSimFromList (app.simsMu) and archive building (app.mutex). The
// functions below other than StartMonitorTask and monitorSimulator run on
// the calling task and may be called from any task. monitorTiming is set
// before the first monitor starts and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/wire.h"
#include "vexd/app.h"

namespace velk::vexd {

// The monitor's waits, port range and request limits. The defaults are the
// production values; unit tests shorten them.
struct MonitorTiming {
  std::chrono::milliseconds firstWait{3000};      // before the first look
  std::chrono::milliseconds findRetryWait{3000};  // after each port scan that finds nothing
  int findAttempts = 3;                           // port scans before giving up
  std::chrono::milliseconds pollInterval{15000};  // between status polls
  int firstPort = 8090;                           // status ports, scanned upwards
  int lastPort = 8100;
  std::chrono::milliseconds requestLimit{5000};  // one status poll or scan probe
  int timeoutsToStop = 3;  // status polls timed out in a row that count as no answer
  // Pauses between attempts to archive and report a stopped simulation
  // whose first attempt failed: doubling from retryFirst up to retryMax.
  std::chrono::milliseconds retryFirst{std::chrono::minutes(1)};
  std::chrono::milliseconds retryMax{std::chrono::minutes(30)};
};
extern MonitorTiming monitorTiming;

// What a running simulator reports on its status endpoint. A reply that
// decodes as this record counts as running; members may be missing, but a
// member of the wrong JSON type makes the reply undecodable.
struct SimulatorStatus {
  std::string ProgramStarted;
  std::string RunDuration;
  std::string ConfigFile;
  std::string SimulationDateRange;
  int64_t LoopCount = 0;
  int64_t GenerationsRequested = 0;
  int64_t CompletedLoops = 0;
  int64_t CompletedGenerations = 0;
  std::string ElapsedTimeLastGen;
  std::string EstimatedTimeRemaining;
  std::string EstimatedCompletion;

  static constexpr auto kWireFields =
      std::make_tuple(WireField{"ProgramStarted", &SimulatorStatus::ProgramStarted},
                      WireField{"RunDuration", &SimulatorStatus::RunDuration},
                      WireField{"ConfigFile", &SimulatorStatus::ConfigFile},
                      WireField{"SimulationDateRange", &SimulatorStatus::SimulationDateRange},
                      WireField{"LoopCount", &SimulatorStatus::LoopCount},
                      WireField{"GenerationsRequested", &SimulatorStatus::GenerationsRequested},
                      WireField{"CompletedLoops", &SimulatorStatus::CompletedLoops},
                      WireField{"CompletedGenerations", &SimulatorStatus::CompletedGenerations},
                      WireField{"ElapsedTimeLastGen", &SimulatorStatus::ElapsedTimeLastGen},
                      WireField{"EstimatedTimeRemaining", &SimulatorStatus::EstimatedTimeRemaining},
                      WireField{"EstimatedCompletion", &SimulatorStatus::EstimatedCompletion});
};

// Starts monitorSimulator(sim) on a task of its own and returns at once.
// The task ends when the simulation has been ended or given up, or when the
// process cancellation (app.cancel) trips during one of its waits. Fails
// only when the system refuses a new thread (EAGAIN).
Error StartMonitorTask(Simulation sim);

// The body of a monitor task (see the file comment). Its waits end early,
// and the task with them, when `stop` trips (the process cancellation by
// default). Returns nothing.
void monitorSimulator(Simulation sim, std::stop_token stop = app.cancel.get_token());

enum class PollOutcome {
  kRunning,     // a reply that decodes as a simulator status (any HTTP status)
  kStopped,     // refused, transport or read failure, undecodable reply, or a
                // reply naming another SID (another job's simulator took the port)
  kTimedOut,    // no reply within monitorTiming.requestLimit
  kLocalError,  // this process could not make the request (out of descriptors
                // or memory): says nothing about the simulator
};
// One status poll of sim.FQSimStatusURL, with the log lines of each failure.
PollOutcome pollSimulatorStatus(const Simulation& sim);
// One status poll: true only for kRunning.
bool isSimulatorRunning(const Simulation& sim);

// Scans the status ports upwards for a reply whose "SID" equals sim.SID. On
// success fills SimPort, BaseURL and FQSimStatusURL, adds the simulation to
// the run list (no process handle) and returns true. Logs the ports that
// refused, and every other probe failure.
bool FindRunningSimulator(Simulation& sim);

// True when a simulator answers on one of the status ports with `sid`. Has
// no effect on the run list; probe failures are not logged.
bool SimulatorAnswersFor(int64_t sid);

struct FetchedSID {
  int64_t sid = 0;
  bool present = false;  // "SID" was a JSON number
};
// One GET of `url` within monitorTiming.requestLimit. Fails with
// "failed to send request: <cause>" (kind ECONNREFUSED for a refused
// connection, ETIMEDOUT for the limit), "received non-200 response code: <n>",
// "failed to read response body: <cause>" or "failed to unmarshal JSON: <cause>".
// A "SID" member that is not a number (or none) gives present = false.
Result<FetchedSID> FetchSID(const std::string& url);

// Logs "nothing listening on ports: " and "<port> " for each port; nothing
// for an empty list.
void logNotListening(const std::vector<int>& ports);

struct FatalCheck {
  bool found = false;
  std::string message;  // the line after the first marker line
  Error err;
};
// Scans the simulator log at `path` for the first line containing
// "**** FATAL ERROR ****"; the next line is the message. A marker on the
// last line gives no message. Errors: "failed to open log file: <cause>",
// "error reading log file: <cause>" (a line longer than 64 KiB included).
// Reads the file as a stream; never holds it whole.
FatalCheck CheckFatalError(const std::string& path);

// How a simulator that never answered is ended, decided by the files of
// its directory (finrep.csv, results.tar.gz, the fatal marker in sim.log).
void endUnansweredSimulation(Simulation& sim);

// The normal end after polling: archive and EndSimulation, repeated with
// growing pauses until the dispatcher accepts the report or `stop` trips. A
// simulation whose directory yields no archive at all is ended as an error
// instead, since no retry can produce one.
void endStoppedSimulation(Simulation& sim, std::stop_token stop = app.cancel.get_token());

}  // namespace velk::vexd
