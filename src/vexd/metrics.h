// The daemon's metrics, served by the control API as "/metrics" in the
// Prometheus text exposition format (version 0.0.4).
//
// Counters live in this process only: they start at zero with each start of
// the daemon and say so in their help text. Gauges are read from the
// daemon's settings and state when the page is written. Every call is safe from any
// thread (atomics only); the page reads the run list under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vexd/settings.h"
#include "vexd/state.h"

namespace velk::vexd::metrics {

// A booking received a job and started its simulator (Book or Rebook).
void JobStarted();
// How many JobStarted calls so far.
uint64_t JobsStarted();
// One Book attempt ended with `outcome`: "job", "no_job" or "failed".
void CountBookingAttempt(std::string_view outcome);

// A report of a simulation's end reached the dispatcher or failed to:
// `command` EndSimulation (an end report) or SimulationErrorWithFile /
// SimulationError (an error report); `outcome` "accepted", "refused" (an
// error status) or "failed" (no answer).
void CountReport(std::string_view command, std::string_view outcome);
// The results archive at `path` went out whole with a report.
void CountUpload(const std::string& path);
// The results archive at `path` was built, starting at `started`.
void CountArchiveBuilt(const std::string& path, std::chrono::steady_clock::time_point started);

// Counts an end report as waiting for its next try while it lives.
class WaitingForRetry {
 public:
  WaitingForRetry();
  ~WaitingForRetry();
  WaitingForRetry(const WaitingForRetry&) = delete;
  WaitingForRetry& operator=(const WaitingForRetry&) = delete;
};

// The market data was refreshed successfully just now.
void MarketDataRefreshed();

// The whole page in the text format, for the current state, followed by
// the process families of process_metrics.h.
std::string Exposition(const DaemonSettings& settings, DaemonState& state);

}  // namespace velk::vexd::metrics
