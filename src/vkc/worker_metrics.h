// A worker's metrics page read for the worker view: the few vexd gauges it
// shows, taken from a page in the Prometheus text format (0.0.4).
//
// The page comes from any address a user listed, so it is read as outside
// text: one linear pass, no regular expressions, every line either a
// comment, blank, or a well-formed sample. A page that breaks the format
// anywhere, or carries no vexd sample at all, is refused as a whole rather
// than half-believed. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velk::vkc {

// What the worker view takes from one page. A gauge the page leaves out is
// empty (shown as "-"); the three flags read false when absent.
struct WorkerMetrics {
  std::optional<int64_t> running;        // vexd_simulations_running
  std::optional<int64_t> max;            // vexd_simulations_max
  bool paused = false;                   // vexd_booking_paused is 1
  bool install_pending = false;          // vexd_installation_pending is 1
  bool disk_low = false;                 // vexd_disk_low is 1
  std::optional<int64_t> started;        // vexd_start_time_seconds (Unix seconds)
  std::optional<int64_t> last_booking;   // vexd_last_booking_attempt_timestamp_seconds; 0 is empty
  std::optional<std::string> simulator;  // the version label of vexd_simulator_info
  std::optional<uint64_t> disk_free_bytes;  // vexd_disk_free_bytes
};

// Reads `page`. Errors (kind EINVAL), short enough for a table cell:
//   "not metrics: line <n>"      a line that is no comment and no sample
//   "bad value: line <n>"        a gauge above that is not a whole number
//                                 of its range (a negative count, 1.5, NaN)
//   "no vexd metrics"            a well-formed page without any vexd_ sample
// A sample's timestamp, other families and unknown labels are ignored.
Result<WorkerMetrics> ParseWorkerMetrics(std::string_view page);

}  // namespace velk::vkc
