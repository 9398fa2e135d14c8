// The daemon's state: what its tasks change while it runs (the run list, the
// pause and pending flags, the times the status reports, the maintenance
// lock, the archive lock, the process cancellation, the metrics counters
// and the free-disk guard's finding).
//
// Thread rules: start-up owns one DaemonState for the life of the process
// and hands it by reference to every task. Each member states its own rule;
// the locks and their order are written in maintenance_lock.h. A test builds
// its own and joins every task it gave it before the state goes away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <stop_token>
#include <string>

#include "common/mutex.h"
#include "common/rfc3339.h"
#include "vexd/disk_guard.h"
#include "vexd/maintenance_lock.h"
#include "vexd/metrics.h"
#include "vexd/run_list.h"

namespace velk::vexd {

// The status line last sent to the service manager (service_notify.h), so
// an unchanged line is not sent again.
class LastServiceStatus {
 public:
  // Records `status`; true when it differs from the line recorded before.
  bool Replace(const std::string& status) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (status == last_) return false;
    last_ = status;
    return true;
  }

 private:
  Mutex mu_;
  std::string last_ GUARDED_BY(mu_);
};

// The tasks started on a state's behalf that nobody joins (the monitor
// tasks): counted, so that the state's owner can wait for the last one
// before the state goes away.
class TaskCount {
 public:
  void Started() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++running_;
  }
  // The task's last touch of the state.
  void Ended() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--running_ == 0) none_.notify_all();
  }
  void WaitUntilNone() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (running_ > 0) none_.wait(mu_);
  }

 private:
  Mutex mu_;
  std::condition_variable_any none_;
  int running_ GUARDED_BY(mu_) = 0;
};

struct DaemonState {
  DaemonState() = default;
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;
  // Trips the cancellation and waits for every monitor task, so none
  // outlives the state (or the settings, which its owner keeps longer). The
  // daemon itself never gets here: it ends with _exit.
  ~DaemonState() {
    cancel.request_stop();
    monitors.WaitUntilNone();
  }

  // The run list, with its own lock. Written by launches, the monitor and the
  // ending; read by the booking loop, the control API, the updater and the
  // recovery.
  RunList sims;

  // Simulator installations and market-data refreshes take turns on it,
  // simulator starts wait for a running installation, and archive building
  // and installing take turns on its archive lock. Every lock rule and the
  // lock order are written in maintenance_lock.h.
  MaintenanceLock maintenance;

  // Written by option parsing and the pause/resume routes; read by the
  // booking loop and booking attempts.
  std::atomic<bool> Paused{false};
  // Set by the updater only, never cleared while the process runs.
  std::atomic<bool> InstallationPending{false};

  // Process cancellation: tripped once by the signal task or the shutdown
  // route, never reset. The booking loop and the monitor tasks wait on it.
  std::stop_source cancel;

  // The monitor tasks that are running (StartMonitorTask).
  TaskCount monitors;

  // The counters of the metrics page; atomics, counted from any task.
  metrics::Counters metrics;

  // The free-disk guard's last finding: written by the booking loop, read
  // by the metrics page and the service status line.
  DiskGuard disk;

  Time LastBookReq() const EXCLUDES(timesMu_) {
    MutexLock lock(timesMu_);
    return DtLastBookReq_;
  }
  void SetLastBookReq(const Time& t) EXCLUDES(timesMu_) {
    MutexLock lock(timesMu_);
    DtLastBookReq_ = t;
  }
  std::string GetSimulatorVersion() const EXCLUDES(timesMu_) {
    MutexLock lock(timesMu_);
    return SimulatorVersion_;
  }
  void SetSimulatorVersion(std::string v) EXCLUDES(timesMu_) {
    MutexLock lock(timesMu_);
    SimulatorVersion_ = std::move(v);
  }

  size_t SimCount() const { return sims.Count(); }

  LastServiceStatus serviceStatus;

 private:
  // Written by the booking loop (DtLastBookReq) and by start-up and the
  // updater (SimulatorVersion); read by the status route and the metrics.
  mutable Mutex timesMu_;
  Time DtLastBookReq_ GUARDED_BY(timesMu_);
  std::string SimulatorVersion_ GUARDED_BY(timesMu_);
};

}  // namespace velk::vexd
