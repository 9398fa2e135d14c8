// The worker view: one row per worker of the pool, read from each
// worker's metrics port (vexd's MetricsAddress listener), as a table or as
// one JSON document, and the line that sums up the pool.
//
// Every worker is asked at once, each with its own 2-second limit
// (worker_fetch.h), so the view takes about 2 seconds at most however many
// workers there are. A worker that does not answer, or answers anything but
// a vexd metrics page, is a "down" row with the reason in a few words;
// nothing a worker sends reaches the terminal unescaped.
//
// Single-threaded, like the rest of the client.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "vkc/app.h"
#include "vkc/worker_fetch.h"
#include "vkc/worker_metrics.h"

namespace velk::vkc {

// One worker as the view shows it.
struct WorkerRow {
  std::string address;  // as listed
  // "down" when no metrics page could be read; otherwise the first of
  // "paused", "install pending", "low disk" that holds, else "up".
  std::string state;
  std::string reason;     // why the worker is down; empty when it is not
  WorkerMetrics metrics;  // all empty for a down worker
};

// The row of `address` from its fetch outcome: the page read by
// ParseWorkerMetrics, or the fetch error, or the parse error, as the reason.
WorkerRow workerRow(std::string_view address, const Result<std::string>& page);

// Asks every address at once and returns their rows in the same order. An
// address that is not host:port is a down row "bad address" and is not asked.
std::vector<WorkerRow> pollWorkers(const std::vector<std::string>& addresses,
                                   const FetchLimits& limits);

// The sums of the last line: rows that are not down, and of those the
// running and maximum simulations that they report.
struct PoolSummary {
  size_t workers = 0;
  size_t up = 0;
  int64_t slots_busy = 0;
  int64_t slots_total = 0;
};
PoolSummary summarizePool(const std::vector<WorkerRow>& rows);

// The table in the style of the queue listings: border, header (Host,
// State, Sims, Simulator, Last booking, Up since, Free disk, Reason),
// separator, one line per row, border; then the line
// "Pool: <up> of <workers> workers up, <busy>/<total> slots busy".
// Sims is running/maximum; times are written as the daemon status writes
// them ("2024-10-21 16:21:40") in this machine's local time; free disk in
// binary units ("12.3 GiB"); "-" stands for what is not known. Host,
// Simulator and Reason are fitted with truncateMiddle to their columns;
// every text from a worker or the list goes through terminalSafe.
std::string renderWorkerTable(const std::vector<WorkerRow>& rows);

// {"workers": [{"address", "state", "reason", "simulations_running",
// "simulations_max", "simulator_version", "last_booking_attempt",
// "up_since", "disk_free_bytes"}...], "pool": {"workers", "up",
// "slots_busy", "slots_total"}}. Times are RFC 3339 in UTC; what is not
// known, and the reason of a worker that is not down, is null.
nlohmann::ordered_json workersJson(const std::vector<WorkerRow>& rows);

// "12.3 GiB": bytes in the largest binary unit that keeps the number at 1
// or more, one decimal ("512 B" below 1 KiB).
std::string diskSizeText(uint64_t bytes);

// The workers command: the addresses of app.workers_file when set (the
// workers option), else of app.Workers (the Workers setting); prints the
// table. A file that cannot be read prints "Error reading workers file:
// <cause>"; an empty list prints how to give one.
void listWorkers(const App& app);
// The json option's form: prints workersJson, or the messages above on
// standard error and returns false.
bool listWorkersJson(const App& app);

}  // namespace velk::vkc
