// Pieces of the monitor module that only monitor.cc and its tests use: the
// status poll, the port scan's single probe, the fatal-marker check of the
// simulator log and the two ways a simulation is ended. Not part of the
// module's interface; the thread rules of monitor.h apply.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/wire.h"
#include "vexd/monitor.h"
#include "vexd/settings.h"
#include "vexd/simulation.h"
#include "vexd/state.h"

namespace velk::vexd {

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

enum class PollOutcome {
  kRunning,     // a reply that decodes as a simulator status (any HTTP status)
  kStopped,     // refused, transport or read failure, undecodable reply, or a
                // reply naming another SID (another job's simulator took the port)
  kTimedOut,    // no reply within settings.monitor.requestLimit
  kLocalError,  // this process could not make the request (out of descriptors
                // or memory): says nothing about the simulator
};
// One status poll of sim.FQSimStatusURL, with the log lines of each failure.
PollOutcome pollSimulatorStatus(const DaemonSettings& settings, const Simulation& sim);
// One status poll: true only for kRunning.
bool isSimulatorRunning(const DaemonSettings& settings, const Simulation& sim);

struct FetchedSID {
  int64_t sid = 0;
  bool present = false;  // "SID" was a JSON number
};
// One GET of `url` within settings.monitor.requestLimit. Fails with
// "failed to send request: <cause>" (kind ECONNREFUSED for a refused
// connection, ETIMEDOUT for the limit), "received non-200 response code: <n>",
// "failed to read response body: <cause>" or "failed to unmarshal JSON: <cause>".
// A "SID" member that is not a number (or none) gives present = false.
Result<FetchedSID> FetchSID(const DaemonSettings& settings, const std::string& url);

// Logs "nothing listening on ports: " and "<port> " for each port; nothing
// for an empty list.
void logNotListening(const std::vector<int>& ports);

// Scans the simulator log at `path` for the first line containing
// "**** FATAL ERROR ****" and returns the next line, the message; nullopt
// when there is no marker or it is on the last line. Errors: "failed to open log file: <cause>",
// "error reading log file: <cause>" (a line longer than 64 KiB included).
// Reads the file as a stream; never holds it whole.
Result<std::optional<std::string>> CheckFatalError(const std::string& path);

// How a simulator that never answered is ended, decided by the files of
// its directory (finrep.csv, results.tar.gz, the fatal marker in sim.log).
void endUnansweredSimulation(const DaemonSettings& settings, DaemonState& state, Simulation& sim);

// The normal end after polling: archive and EndSimulation, repeated with
// growing pauses until the dispatcher accepts the report or `stop` trips.
// Building the archive is repeated only after a local fault that may pass
// (IsPassingLocalFault); after another failure, or when the directory
// yields no archive at all, the simulation is ended as an error instead,
// since no retry can produce one. A report refused with 404 or 410, or
// with another 4xx for kRefusalRetryLimit, gives up (GiveUpDelivery).
void endStoppedSimulation(const DaemonSettings& settings, DaemonState& state, Simulation& sim,
                          std::stop_token stop);
inline void endStoppedSimulation(const DaemonSettings& settings, DaemonState& state,
                                 Simulation& sim) {
  endStoppedSimulation(settings, state, sim, state.cancel.get_token());
}

}  // namespace velk::vexd
