// The daemon's settings: everything start-up works out before any other task
// starts (the configuration, the dispatcher endpoints, the debug flags, the
// home folder, the start time, the fixed places and timings of each task),
// and the maintenance jobs as start-up wires them.
//
// Thread rules: start-up builds one DaemonSettings completely, then hands it
// by const reference to every task; nothing writes it afterwards, so any
// task may read it without a lock. A test builds its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/host.h"
#include "common/rfc3339.h"
#include "vexd/clock.h"
#include "vexd/config.h"

namespace velk::vexd {

// The monitor's waits, port range and request limits. The defaults are the
// production values; unit tests shorten them or drive them by a test clock.
struct MonitorTiming {
  std::chrono::milliseconds firstWait{3000};      // before the first look
  std::chrono::milliseconds findRetryWait{3000};  // after each port scan that finds nothing
  int findAttempts = 3;                           // port scans before giving up
  std::chrono::milliseconds pollInterval{15000};  // between status polls
  int firstPort = 8090;                           // status ports, scanned upwards
  int lastPort = 8100;
  std::chrono::milliseconds requestLimit{5000};  // one status poll or scan probe
  int timeoutsToStop = 3;  // status polls timed out in a row that count as no answer
  // While the job's launcher runs (launcher.h), failed polls and scans are
  // retried; only this long without a single answer ends the job.
  std::chrono::milliseconds unansweredLimit{std::chrono::minutes(30)};
  // Pauses between attempts to archive and report a stopped simulation
  // whose first attempt failed: doubling from retryFirst up to retryMax.
  std::chrono::milliseconds retryFirst{std::chrono::minutes(1)};
  std::chrono::milliseconds retryMax{std::chrono::minutes(30)};
  // What every wait above is measured on; never null.
  Clock* clock = &RealClock();
};

// The recovery's wait between looks for a free slot before a job is booked
// again. The default is the production value; tests shorten it.
struct RecoveryTiming {
  std::chrono::milliseconds slotWait{4000};
};

// Where the simulator programs are installed. Fixed in production; unit tests
// point them at programs of their own.
struct OrvixPrograms {
  std::string simulator = "/usr/local/orvix/bin/simulator";
  std::string orvshell = "/usr/local/orvix/bin/orvshell";
  // The version query is bounded: a simulator that hangs on "-v" must not
  // hang start-up or the updater.
  std::chrono::milliseconds versionLimit{30000};
};

// Fixed places the updater touches, so tests can point them elsewhere.
struct OrvixUpdateSettings {
  // Leftovers of an earlier installation, removed before each one.
  std::string leftoverDir = "/var/lib/vexd/orvix";
  std::string leftoverPattern = "/var/lib/vexd/orvix*.gz";
  // The orvlink helpers' ports, asked to shut down before installing.
  int orvlinkFirstPort = 8101;
  int orvlinkLastPort = 8110;
  // Each shutdown request may take this long; a helper that hangs is passed over.
  std::chrono::milliseconds orvlinkLimit{std::chrono::seconds(5)};
};

// Where the market-data archives are saved and unpacked; tests point it elsewhere.
struct MarketDataSettings {
  std::string targetDir = "/usr/local/orvix/bin";
};

struct DaemonSettings {
  // The configuration as loaded, with VexdSimulationsDir made absolute and
  // the dispatcher endpoints (DispatcherURL, FQDispatcherURL) and VexdURL
  // filled in by start-up.
  VexdConfig cfg;
  int64_t listenPort = 8251;
  bool HexASCIIDbg = false;
  bool HTTPHdrsDbg = false;
  std::string vexdHomeDir;
  Time DtStart;

  MonitorTiming monitor;
  RecoveryTiming recovery;
  OrvixPrograms programs;
  OrvixUpdateSettings update;
  MarketDataSettings marketData;
  // The files the machine identifier is read from (GetLinuxUUID).
  MachineIdFiles machineId;

  // The simulator update check, CheckAndUpdateOrvixHook(force): a booking
  // attempt calls it without force once a job has been received (never
  // waiting behind other maintenance), "/InstallOrvix" with force. Unset:
  // no check.
  std::function<Error(bool force)> checkAndUpdateOrvix;
  // One market-data refresh, DownloadFileList(); the control API's
  // "/SyncCSVData" calls it. Unset: nothing to refresh.
  std::function<Error()> downloadFileList;

  // <VexdSimulationsDir>/simulations ("simulations" when the setting is empty).
  std::string SimulationsRoot() const;
  // The simulation directory of `sid`: <VexdSimulationsDir>/simulations/<sid>.
  std::string SimulationDir(int64_t sid) const;
};

// Makes cfg.VexdSimulationsDir absolute against `workingDir` (an empty
// setting becomes `workingDir` itself). Start-up calls it once, before any
// simulation path is built.
void ResolveSimulationsDir(VexdConfig& cfg, const std::string& workingDir);

}  // namespace velk::vexd
