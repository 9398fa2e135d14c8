// The daemon's metrics, served by the control API as "/metrics" in the
// Prometheus text exposition format (version 0.0.4).
//
// Counters live in the daemon's state (state.metrics), so they start at zero
// with each start of the daemon and say so in their help text. Gauges are
// read from the daemon's settings and state when the page is written. Every
// call is safe from any thread (atomics only); the page reads the run list
// under its own lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::vexd {

struct DaemonSettings;
struct DaemonState;

namespace metrics {

// The counters of one daemon: DaemonState owns them, so each test's state
// starts from zero. Every call is safe from any thread (atomics only).
class Counters {
 public:
  // A booking received a job and started its simulator (Book or Rebook).
  void JobStarted();
  // How many JobStarted calls so far.
  uint64_t JobsStarted() const;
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

  // The market data was refreshed successfully just now.
  void MarketDataRefreshed();

 private:
  friend class WaitingForRetry;
  friend std::string Exposition(const DaemonSettings& settings, DaemonState& state);

  using Counter = std::atomic<uint64_t>;
  Counter jobs_started_{0};
  std::array<Counter, 3> booking_attempts_{};
  std::array<Counter, 3> end_reports_{};
  std::array<Counter, 3> error_reports_{};
  std::atomic<int64_t> reports_waiting_{0};
  Counter archives_built_{0};
  Counter archive_build_ns_{0};
  Counter archive_bytes_{0};
  Counter upload_bytes_{0};
  // Nanoseconds since the Unix epoch, 0 while there is none.
  std::atomic<int64_t> last_job_ns_{0};
  std::atomic<int64_t> last_market_data_ns_{0};
};

// Counts an end report as waiting for its next try while it lives.
class WaitingForRetry {
 public:
  explicit WaitingForRetry(Counters& counters);
  ~WaitingForRetry();
  WaitingForRetry(const WaitingForRetry&) = delete;
  WaitingForRetry& operator=(const WaitingForRetry&) = delete;

 private:
  Counters& counters_;
};

// The whole page in the text format, for the current settings and state
// (its counters are state.metrics), followed by the process families of
// process_metrics.h.
std::string Exposition(const DaemonSettings& settings, DaemonState& state);

}  // namespace metrics
}  // namespace velk::vexd
