/*
 * Collects the daemon's counters and formats the metrics page. Callers from any task bump the
 * atomic fields of Counters through its methods, and WaitingForRetry raises and lowers a gauge for
 * as long as it lives. Exposition builds the page in a Page buffer in a fixed order: build and
 * start info, gauges read from settings and state, the counter families from the same Counters,
 * and then the timestamps. The process families are appended last when /proc can be read.
 */
#include "vexd/metrics.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <atomic>

#include "common/rfc3339.h"
#include "common/version.h"
#include "vexd/disk_guard.h"
#include "vexd/process_metrics.h"
#include "vexd/settings.h"
#include "vexd/simulation.h"
#include "vexd/state.h"

namespace velk::vexd::metrics {
namespace {

// The array order is both the counter index and the order of the outcome labels on the page; the
// last entry is where unknown outcomes land.
constexpr std::array<std::string_view, 3> kBookingOutcomes = {"job", "no_job", "failed"};
constexpr std::array<std::string_view, 3> kReportOutcomes = {"accepted", "refused", "failed"};

// A linear search over the names; for example, "timeout" is not found and returns N - 1, counting
// as "failed".
template <size_t N>
size_t indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return N - 1;  // an unknown outcome counts as the last, a failure
}

// Wall-clock time, since the stored value is shown as a Unix timestamp.
int64_t nowUnixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file that cannot be stat'ed counts as 0 bytes, so it adds nothing to a byte total.
uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A label value with backslash, double quote and line break escaped.
std::string labelValue(std::string_view text) {
  // For example, a"b becomes a\"b. A line break becomes the two characters \n, with no extra
  // backslash in front.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// For example, 1500000000 ns gives "1.500000000"; a never-set timestamp of 0 gives "0.000000000".
std::string seconds(int64_t ns) { return fmt::format("{:.9f}", static_cast<double>(ns) / 1e9); }

// Appends lines to one string in call order, so each Family call must come before its samples.
// Take moves the text out and is called once, when the page is done.
class Page {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void Sample(std::string_view name, std::string_view value) {
    text_ += fmt::format("{} {}\n", name, value);
  }
  void Sample(std::string_view name, uint64_t value) { Sample(name, std::to_string(value)); }
  // Outcome names are written without escaping, since they come from the fixed arrays above.
  template <size_t N>
  void Labelled(std::string_view name, const std::array<std::string_view, N>& outcomes,
                const std::array<std::atomic<uint64_t>, N>& counts) {
    for (size_t i = 0; i < N; ++i) {
      text_ += fmt::format("{}{{outcome=\"{}\"}} {}\n", name, outcomes[i], counts[i].load());
    }
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// Appended to the help text of every counter, since each starts again from zero.
constexpr std::string_view kSinceStart = " since this daemon started (not kept across restarts)";

// What a worker view shows beside the counts: the installed simulator's
// version and the free space where jobs land. Each family is declared
// always; its sample is left out while the value is not known.
void addSimulatorAndDisk(Page& page, const DaemonSettings& settings, const DaemonState& state) {
  page.Family("vexd_simulator_info", "gauge",
              "Version of the installed simulator, as a label; always 1. No sample while no "
              "version is known.");
  // Each family's header is written even when its sample is not, so the families stay listed while
  // the value is unknown.
  if (std::string version = state.GetSimulatorVersion(); !version.empty()) {
    page.Sample(fmt::format("vexd_simulator_info{{version=\"{}\"}}", labelValue(version)), "1");
  }
  page.Family("vexd_disk_free_bytes", "gauge",
              "Bytes free for unprivileged writes on the file system of the simulations folder.");
  if (Result<uint64_t> free = FreeDiskBytes(settings.SimulationsRoot()); free.ok()) {
    page.Sample("vexd_disk_free_bytes", *free);
  }
}

}  // namespace

// The count and the timestamp are two separate atomics, so a reader may see the new count together
// with the previous time.
void Counters::JobStarted() {
  jobs_started_++;
  last_job_ns_ = nowUnixNs();
}

uint64_t Counters::JobsStarted() const { return jobs_started_.load(); }

void Counters::CountBookingAttempt(std::string_view outcome) {
  booking_attempts_[indexOf(kBookingOutcomes, outcome)]++;
}

// Any command other than "EndSimulation" is counted as an error report.
void Counters::CountReport(std::string_view command, std::string_view outcome) {
  auto& counts = command == "EndSimulation" ? end_reports_ : error_reports_;
  counts[indexOf(kReportOutcomes, outcome)]++;
}

void Counters::CountUpload(const std::string& path) { upload_bytes_ += fileSize(path); }

// A steady clock measures the build time, so wall-clock jumps do not distort the sum.
void Counters::CountArchiveBuilt(const std::string& path,
                                 std::chrono::steady_clock::time_point started) {
  auto took = std::chrono::steady_clock::now() - started;
  archive_build_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  archive_bytes_ += fileSize(path);
  archives_built_++;
}

void Counters::MarketDataRefreshed() { last_market_data_ns_ = nowUnixNs(); }

// The waiting gauge rises for as long as this object lives and falls when it is destroyed, so a
// report that leaves its retry loop in any way stops being counted.
WaitingForRetry::WaitingForRetry(Counters& counters) : counters_(counters) {
  counters_.reports_waiting_++;
}
WaitingForRetry::~WaitingForRetry() { counters_.reports_waiting_--; }

std::string Exposition(const DaemonSettings& settings, DaemonState& state) {
  const Counters& counts = state.metrics;
  Page page;
  page.Family("vexd_build_info", "gauge", "Version of this daemon, as a label; always 1.");
  page.Sample(fmt::format("vexd_build_info{{version=\"{}\"}}", labelValue(Version())), "1");
  page.Family("vexd_start_time_seconds", "gauge",
              "When this daemon started, in seconds since the Unix epoch.");
  page.Sample("vexd_start_time_seconds", std::to_string(settings.DtStart.unix_sec));

  page.Family("vexd_simulations_running", "gauge",
              "Simulations in the run list, booked or recovered.");
  page.Sample("vexd_simulations_running", state.SimCount());
  page.Family("vexd_simulations_max", "gauge", "MaxSimulations: the most simulations at once.");
  page.Sample("vexd_simulations_max", std::to_string(settings.cfg.MaxSimulations));
  page.Family("vexd_booking_paused", "gauge", "1 while booking is paused.");
  page.Sample("vexd_booking_paused", state.Paused.load() ? "1" : "0");
  page.Family("vexd_installation_pending", "gauge",
              "1 once a newer simulator release waits to be installed; no booking until a "
              "restart.");
  page.Sample("vexd_installation_pending", state.InstallationPending.load() ? "1" : "0");
  page.Family("vexd_disk_low", "gauge",
              "1 while the free-disk guard (MinFreeDiskMiB) holds booking back.");
  page.Sample("vexd_disk_low", state.disk.IsLow() ? "1" : "0");
  page.Family("vexd_min_free_disk_bytes", "gauge",
              "MinFreeDiskMiB in bytes; 0 when the free-disk guard is off.");
  // A negative setting turns the guard off and shows as 0; for example, 512 MiB gives 536870912.
  page.Sample("vexd_min_free_disk_bytes",
              std::to_string(std::max<int64_t>(settings.cfg.MinFreeDiskMiB, 0) * 1024 * 1024));
  addSimulatorAndDisk(page, settings, state);

  page.Family("vexd_booking_attempts_total", "counter",
              fmt::format("Book attempts by outcome (job: a job was booked and its simulator "
                          "started; no_job: the queue had none for this machine; failed){}.",
                          kSinceStart));
  page.Labelled("vexd_booking_attempts_total", kBookingOutcomes, counts.booking_attempts_);
  page.Family("vexd_jobs_started_total", "counter",
              fmt::format("Jobs received from the dispatcher (Book or Rebook) whose simulator "
                          "started{}.",
                          kSinceStart));
  page.Sample("vexd_jobs_started_total", counts.jobs_started_.load());
  page.Family("vexd_end_reports_total", "counter",
              fmt::format("EndSimulation reports by outcome (accepted; refused: an error status; "
                          "failed: no answer){}.",
                          kSinceStart));
  page.Labelled("vexd_end_reports_total", kReportOutcomes, counts.end_reports_);
  page.Family("vexd_error_reports_total", "counter",
              fmt::format("Error reports (SimulationErrorWithFile, SimulationError) by outcome "
                          "(accepted; refused: an error status; failed: no answer){}.",
                          kSinceStart));
  page.Labelled("vexd_error_reports_total", kReportOutcomes, counts.error_reports_);
  page.Family("vexd_end_reports_waiting_retry", "gauge",
              "End reports that failed or were refused and wait for their next try.");
  // The signed gauge is clamped at 0 so the page never shows a negative count.
  page.Sample("vexd_end_reports_waiting_retry",
              std::to_string(std::max<int64_t>(counts.reports_waiting_.load(), 0)));

  page.Family("vexd_archive_build_seconds", "summary",
              fmt::format("Time spent building results archives{}.", kSinceStart));
  page.Sample("vexd_archive_build_seconds_sum", seconds(counts.archive_build_ns_.load()));
  page.Sample("vexd_archive_build_seconds_count", counts.archives_built_.load());
  page.Family("vexd_archive_bytes_total", "counter",
              fmt::format("Bytes of the results archives built{}.", kSinceStart));
  page.Sample("vexd_archive_bytes_total", counts.archive_bytes_.load());
  page.Family("vexd_upload_bytes_total", "counter",
              fmt::format("Bytes of results archives sent with reports{}.", kSinceStart));
  page.Sample("vexd_upload_bytes_total", counts.upload_bytes_.load());

  // A zero time prints as "0", not as the Unix seconds of a zero value.
  Time last_book = state.LastBookReq();
  page.Family("vexd_last_booking_attempt_timestamp_seconds", "gauge",
              "When the last Book attempt of the loop returned without error (DtLastBookReq), "
              "in seconds since the Unix epoch; 0 until then.");
  page.Sample("vexd_last_booking_attempt_timestamp_seconds",
              last_book.IsZero() ? "0" : std::to_string(last_book.unix_sec));
  page.Family("vexd_last_job_started_timestamp_seconds", "gauge",
              "When the last job received from the dispatcher started, in seconds since the "
              "Unix epoch; 0 until then.");
  page.Sample("vexd_last_job_started_timestamp_seconds", seconds(counts.last_job_ns_.load()));
  page.Family("vexd_last_market_data_refresh_timestamp_seconds", "gauge",
              "When the market data was last refreshed successfully, in seconds since the Unix "
              "epoch; 0 until then.");
  page.Sample("vexd_last_market_data_refresh_timestamp_seconds",
              seconds(counts.last_market_data_ns_.load()));
  // The counter page is finished before the process families are added, so they follow everything
  // above.
  std::string text = page.Take();
  // A /proc that cannot be read leaves out the process families only.
  if (auto process = ReadProcessStats(); process.ok()) text += ProcessExposition(*process);
  return text;
}

}  // namespace velk::vexd::metrics
