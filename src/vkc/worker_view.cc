/*
 * Builds the output of the workers command. It takes the address list from a workers file or the
 * Workers setting, fetches every worker's metrics page in one FetchPages batch and turns each
 * outcome into a WorkerRow through ParseWorkerMetrics. It then renders the rows either as a
 * bordered table or as one JSON document, and both end with summarizePool's sums over the same
 * rows. A down row keeps all its metrics empty, so each renderer shows "-" or null for it. Free
 * functions only; no state is kept between calls.
 */
#include "vkc/worker_view.h"

#include <fmt/format.h>

#include <cstdio>

#include "common/rfc3339.h"
#include "common/terminal_text.h"
#include "common/text_width.h"
#include "vkc/dates.h"
#include "vkc/json_output.h"
#include "vkc/queue_listing.h"
#include "vkc/ui.h"
#include "vkc/worker_list.h"

namespace velk::vkc {
namespace {

// Column widths in header order (Host, State, Sims, Simulator, Last booking, Up since, Free disk,
// Reason). The borders, the padding and truncateMiddle all index this array, so a new column needs
// a width here plus a title and a cell in renderWorkerTable.
constexpr int kWidths[] = {24, 15, 7, 20, 19, 19, 10, 20};

// An unknown count prints "-"; 7 prints "7".
std::string orDash(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : "-";
}

// Unix seconds go through FromUnix and ToLocal, so the text is in this machine's local time; an
// empty value gives "-".
std::string timeText(const std::optional<int64_t>& unix_sec) {
  if (!unix_sec) return "-";
  return isoDateTime(FromUnix(*unix_sec).ToLocal().Civil());
}

// "-" only when both gauges are missing; one missing gauge still shows the other, e.g. "3/-" or
// "-/8".
std::string simsText(const WorkerMetrics& m) {
  if (!m.running && !m.max) return "-";
  return orDash(m.running) + "/" + orDash(m.max);
}

// The order of the checks sets precedence: a worker that is paused and low on disk reads "paused".
// workerRow calls this only after a successful parse, so "down" never comes from here.
const char* stateOf(const WorkerMetrics& m) {
  if (m.paused) return "paused";
  if (m.install_pending) return "install pending";
  if (m.disk_low) return "low disk";
  return "up";
}

// Gives JSON null for an empty optional, so every key is present in each worker object.
template <class T>
nlohmann::ordered_json orNull(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Unlike timeText, the JSON form hands the instant to timeJson and never converts it to local
// time.
nlohmann::ordered_json timeOrNull(const std::optional<int64_t>& unix_sec) {
  return unix_sec ? timeJson(FromUnix(*unix_sec)) : nlohmann::ordered_json(nullptr);
}

// The addresses the command works on, or the message that says why there
// are none.
Result<std::vector<std::string>> workerAddresses(const App& app) {
  // A workers file wins over the Workers setting even when both are set. An empty file is an error
  // and does not fall back to the setting.
  if (!app.workers_file.empty()) {
    Result<std::vector<std::string>> list = ReadWorkerList(app.workers_file);
    if (!list) return list.error().Wrap("Error reading workers file");
    if (list->empty()) {
      return Error(ENOENT, "No workers listed in " + app.workers_file);
    }
    return list;
  }
  if (app.Workers.empty()) {
    return Error(ENOENT, "No workers listed: set Workers in ~/.vkcrc or give -workers FILE");
  }
  return app.Workers;
}

// Only the deadline and the cancel flag come from app; every other FetchLimits field keeps its
// default.
FetchLimits workerLimits(const App& app) {
  FetchLimits limits;
  limits.limit = app.worker_deadline;
  limits.cancelled = app.cancelled;
  return limits;
}

}  // namespace

// The row starts as "down", so both failure exits return empty metrics with the error text as
// reason. Only a parsed page replaces the state.
WorkerRow workerRow(std::string_view address, const Result<std::string>& page) {
  WorkerRow row;
  row.address = address;
  row.state = "down";
  if (!page) {
    row.reason = page.error().message();
    return row;
  }
  Result<WorkerMetrics> metrics = ParseWorkerMetrics(*page);
  if (!metrics) {
    row.reason = metrics.error().message();
    return row;
  }
  row.metrics = *metrics;
  row.state = stateOf(row.metrics);
  return row;
}

std::vector<WorkerRow> pollWorkers(const std::vector<std::string>& addresses,
                                   const FetchLimits& limits) {
  // Two passes. Addresses that MetricsURL rejects get their down row at once and are never
  // fetched; the rest go into a single FetchPages call. `asked` maps fetched results back to rows:
  // addresses {a, bad, c} give urls {a', c'} and asked {0, 2}, so pages[1] fills rows[2].
  std::vector<std::string> urls;
  std::vector<size_t> asked;  // index in `addresses` of each URL
  std::vector<WorkerRow> rows(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    Result<std::string> url = MetricsURL(addresses[i]);
    if (!url) {
      // The URL error is passed as a failed page, so workerRow takes its down path with
      // MetricsURL's message as the reason.
      rows[i] = workerRow(addresses[i], url.error());
      continue;
    }
    urls.push_back(*url);
    asked.push_back(i);
  }
  // pages[k] is read for each k below asked.size(), so FetchPages has to return one result per
  // URL, in URL order.
  std::vector<Result<std::string>> pages = FetchPages(urls, limits);
  for (size_t k = 0; k < asked.size(); ++k) {
    rows[asked[k]] = workerRow(addresses[asked[k]], pages[k]);
  }
  return rows;
}

// `workers` counts every row, down ones included. `up` and the slot sums count only rows that are
// not down, and a missing gauge adds 0. Example: rows up 3/8, up -/4 and down give 2 of 3 up, 3/12
// slots.
PoolSummary summarizePool(const std::vector<WorkerRow>& rows) {
  PoolSummary sum;
  sum.workers = rows.size();
  for (const WorkerRow& row : rows) {
    if (row.state == "down") continue;
    sum.up++;
    sum.slots_busy += row.metrics.running.value_or(0);
    sum.slots_total += row.metrics.max.value_or(0);
  }
  return sum;
}

// 1536 bytes divide once to 1.5 and print "1.5 KiB"; below 1024 the count prints as a whole
// number, "512 B". The loop stops at EiB, so UINT64_MAX reads "16.0 EiB".
std::string diskSizeText(uint64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  // 1023.96 GiB would read "1024.0 GiB": one unit up instead.
  if (fmt::format("{:.1f}", value) == "1024.0" && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string renderWorkerTable(const std::vector<WorkerRow>& rows) {
  const std::string_view titles[] = {"Host",         "State",    "Sims",      "Simulator",
                                     "Last booking", "Up since", "Free disk", "Reason"};
  std::string out = tableRule(kWidths, "┌", "┬", "┐");
  out += "│";
  for (size_t i = 0; i < std::size(titles); ++i) {
    appendPadded(out, titles[i], static_cast<size_t>(kWidths[i]));
    out += "│";
  }
  out += "\n";
  out += tableRule(kWidths, "├", "┼", "┤");
  for (const WorkerRow& row : rows) {
    const WorkerMetrics& m = row.metrics;
    // Text that comes from a worker or the list passes terminalSafe before truncateMiddle, so
    // escaping happens first and the cut is measured on the escaped text. State, Sims, times and
    // disk size are produced here.
    const std::string cells[] = {
        truncateMiddle(terminalSafe(row.address), kWidths[0]),
        row.state,
        simsText(m),
        truncateMiddle(terminalSafe(m.simulator.value_or("-")), kWidths[3]),
        timeText(m.last_booking),
        timeText(m.started),
        m.disk_free_bytes ? diskSizeText(*m.disk_free_bytes) : "-",
        truncateMiddle(terminalSafe(row.reason), kWidths[7]),
    };
    out += "│";
    for (size_t i = 0; i < std::size(cells); ++i) {
      appendPadded(out, cells[i], static_cast<size_t>(kWidths[i]));
      out += "│";
    }
    out += "\n";
  }
  out += tableRule(kWidths, "└", "┴", "┘");
  // The summary is computed from the same rows the table shows, so its counts match the lines
  // above it.
  const PoolSummary sum = summarizePool(rows);
  out += fmt::format("Pool: {} of {} workers up, {}/{} slots busy\n", sum.up, sum.workers,
                     sum.slots_busy, sum.slots_total);
  return out;
}

nlohmann::ordered_json workersJson(const std::vector<WorkerRow>& rows) {
  nlohmann::ordered_json workers = nlohmann::ordered_json::array();
  for (const WorkerRow& row : rows) {
    const WorkerMetrics& m = row.metrics;
    // Every key is written for every worker; an empty reason becomes null rather than "".
    workers.push_back({
        {"address", row.address},
        {"state", row.state},
        {"reason",
         row.reason.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(row.reason)},
        {"simulations_running", orNull(m.running)},
        {"simulations_max", orNull(m.max)},
        {"simulator_version", orNull(m.simulator)},
        {"last_booking_attempt", timeOrNull(m.last_booking)},
        {"up_since", timeOrNull(m.started)},
        {"disk_free_bytes", orNull(m.disk_free_bytes)},
    });
  }
  const PoolSummary sum = summarizePool(rows);
  nlohmann::ordered_json doc;
  doc["workers"] = std::move(workers);
  doc["pool"] = {{"workers", sum.workers},
                 {"up", sum.up},
                 {"slots_busy", sum.slots_busy},
                 {"slots_total", sum.slots_total}};
  return doc;
}

// On a missing list, the message goes to standard output and no table is printed; the JSON form
// writes it to standard error instead.
void listWorkers(const App& app) {
  Result<std::vector<std::string>> addresses = workerAddresses(app);
  if (!addresses) {
    std::printf("%s\n", terminalSafe(addresses.error().message()).c_str());
    return;
  }
  // The whole table is built before anything is written, then sent in one fwrite and flushed.
  const std::string table = renderWorkerTable(pollWorkers(*addresses, workerLimits(app)));
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
}

// Returns false only when there is no address list; a pool whose workers are all down still
// returns true.
bool listWorkersJson(const App& app) {
  Result<std::vector<std::string>> addresses = workerAddresses(app);
  if (!addresses) {
    std::fprintf(stderr, "%s\n", terminalSafe(addresses.error().message()).c_str());
    return false;
  }
  printJsonDocument(workersJson(pollWorkers(*addresses, workerLimits(app))));
  return true;
}

}  // namespace velk::vkc
