// The daemon's process-wide state record `app` and its run-list entries.
//
// One App exists per process (the global `app`). Thread rules, field by
// field, are written next to each field: who writes it and who reads it.
// Two locks: `simsMu` guards the run list; `mutex` serialises archive
// building and simulator installation. The two never nest, and neither is
// held while waiting on the network or on a child process.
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
#include "common/rfc3339.h"
#include "vexd/config.h"

namespace velk::vexd {

// One simulation the daemon is responsible for. The run list holds a small
// entry (Cmd, SID, Directory); each monitor task owns a full record of its
// own, tied to its entry by the SID.
struct Simulation {
  pid_t Cmd = 0;  // the launcher's pid; 0 for a simulator found running after a restart
  int64_t SID = 0;
  std::string Directory;  // <VexdSimulationsDir>/simulations/<SID>
  std::string MachineID;
  int SimPort = 0;              // status port once found
  std::string BaseURL;          // "http://127.0.0.1:<port>" once found
  std::string FQSimStatusURL;   // "http://127.0.0.1:<port>/status"; empty = not yet found
  std::string ConfigFile;       // the queue item's File, for records built from one
};

struct App {
  // Written during start-up only, before any other task starts; read by all.
  VexdConfig cfg;
  int64_t listenPort = 8251;
  bool HexASCIIDbg = false;
  bool HTTPHdrsDbg = false;
  bool version = false;
  std::string vexdHomeDir;
  Time DtStart;

  // The run list. Written by addSimulation/RemoveSimFromList; read by the
  // booking loop, the control API, the updater and the recovery.
  std::mutex simsMu;
  std::vector<Simulation> sims;  // guarded by simsMu

  // Held for the whole of building one results archive or installing the
  // simulator, so at most one runs at a time. Never taken with simsMu held.
  std::mutex mutex;

  // Written by option parsing and the pause/resume routes; read by the
  // booking loop and booking attempts.
  std::atomic<bool> Paused{false};
  // Set by the updater only, never cleared while the process runs.
  std::atomic<bool> InstallationPending{false};

  // Process cancellation: tripped once by the signal task or the shutdown
  // route, never reset. The booking loop waits on it.
  std::stop_source cancel;

  // Written by the booking loop (DtLastBookReq) and by start-up and the
  // updater (SimulatorVersion); read by the status route. Guarded by timesMu.
  std::mutex timesMu;
  Time DtLastBookReq;            // guarded by timesMu
  std::string SimulatorVersion;  // guarded by timesMu

  Time LastBookReq() {
    std::lock_guard lock(timesMu);
    return DtLastBookReq;
  }
  void SetLastBookReq(const Time& t) {
    std::lock_guard lock(timesMu);
    DtLastBookReq = t;
  }
  std::string GetSimulatorVersion() {
    std::lock_guard lock(timesMu);
    return SimulatorVersion;
  }
  void SetSimulatorVersion(std::string v) {
    std::lock_guard lock(timesMu);
    SimulatorVersion = std::move(v);
  }
  // The simulator update check, CheckAndUpdateOrvix(force), as start-up
  // wires it in before the first booking attempt; a booking attempt calls it
  // once a job has been received. Unset: no check. Written at start-up only.
  std::function<Error(bool force)> checkAndUpdateOrvix;

  size_t SimCount() {
    std::lock_guard lock(simsMu);
    return sims.size();
  }
};

extern App app;

// <VexdSimulationsDir>/simulations ("simulations" when the setting is empty).
std::string SimulationsRoot();
// The simulation directory of `sid`: <VexdSimulationsDir>/simulations/<sid>.
std::string SimulationDir(int64_t sid);

}  // namespace velk::vexd
