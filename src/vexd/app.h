// The daemon's process-wide state record `app` and its run-list entries.
//
// One App exists per process (the global `app`). Thread rules, field by
// field, are written next to each field: who writes it and who reads it.
// The run list owns its lock (simsMu, run_list.h); `mutex` serialises
// archive building and simulator installation. The two never nest, and
// neither is held while waiting on the network.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/rfc3339.h"
#include "vexd/config.h"
#include "vexd/maintenance_lock.h"
#include "vexd/run_list.h"

namespace velk::vexd {

struct App {
  // Written during start-up only, before any other task starts; read by all.
  VexdConfig cfg;
  int64_t listenPort = 8251;
  bool HexASCIIDbg = false;
  bool HTTPHdrsDbg = false;
  bool version = false;
  std::string vexdHomeDir;
  Time DtStart;

  // The run list, with its own lock. Written by addSimulation and
  // RemoveSimFromList; read by the booking loop, the control API, the
  // updater and the recovery.
  RunList sims;

  // Held for the whole of building one results archive or installing the
  // simulator, so at most one runs at a time. Never taken inside a RunList
  // method (those take no other lock).
  Mutex mutex;

  // Simulator installations and market-data refreshes take turns on it, and
  // simulator starts wait for a running installation (maintenance_lock.h).
  MaintenanceLock maintenance;

  // Written by option parsing and the pause/resume routes; read by the
  // booking loop and booking attempts.
  std::atomic<bool> Paused{false};
  // Set by the updater only, never cleared while the process runs.
  std::atomic<bool> InstallationPending{false};

  // Process cancellation: tripped once by the signal task or the shutdown
  // route, never reset. The booking loop waits on it.
  std::stop_source cancel;

  // Written by the booking loop (DtLastBookReq) and by start-up and the
  // updater (SimulatorVersion); read by the status route.
  Mutex timesMu;
  Time DtLastBookReq GUARDED_BY(timesMu);
  std::string SimulatorVersion GUARDED_BY(timesMu);

  Time LastBookReq() EXCLUDES(timesMu) {
    MutexLock lock(timesMu);
    return DtLastBookReq;
  }
  void SetLastBookReq(const Time& t) EXCLUDES(timesMu) {
    MutexLock lock(timesMu);
    DtLastBookReq = t;
  }
  std::string GetSimulatorVersion() EXCLUDES(timesMu) {
    MutexLock lock(timesMu);
    return SimulatorVersion;
  }
  void SetSimulatorVersion(std::string v) EXCLUDES(timesMu) {
    MutexLock lock(timesMu);
    SimulatorVersion = std::move(v);
  }
  // The simulator update check, CheckAndUpdateOrvixHook(force), as start-up
  // wires it in before the first booking attempt; a booking attempt calls it
  // without force once a job has been received (never waiting behind other
  // maintenance), "/InstallOrvix" with force. Unset: no check. Written at
  // start-up only.
  std::function<Error(bool force)> checkAndUpdateOrvix;
  // One market-data refresh, DownloadFileList(), as start-up wires it in;
  // the control API's "/SyncCSVData" calls it. Unset: nothing to refresh.
  // Written at start-up only.
  std::function<Error()> downloadFileList;

  size_t SimCount() const { return sims.Count(); }
};

extern App app;

// Makes app.cfg.VexdSimulationsDir absolute against `workingDir` (an empty
// setting becomes `workingDir` itself). Start-up calls it once, before any
// simulation path is built.
void ResolveSimulationsDir(const std::string& workingDir);
// <VexdSimulationsDir>/simulations ("simulations" when the setting is empty).
std::string SimulationsRoot();
// The simulation directory of `sid`: <VexdSimulationsDir>/simulations/<sid>.
std::string SimulationDir(int64_t sid);

}  // namespace velk::vexd
