/*
 * Reads the daemon's own process figures from a proc tree and renders them as text-exposition
 * metric families. ReadProcessStats reads self/stat, stat, self/fd and self/limits under
 * proc_root, returning the first failure, and turns clock ticks and pages into seconds and bytes
 * using the rates passed in. ProcessExposition formats the five figures as HELP, TYPE and sample
 * lines. Passing proc_root lets a fake tree stand in for /proc; the no-argument overload uses
 * /proc and sysconf.
 */
#include "vexd/process_metrics.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "common/file_helpers.h"

namespace velk::vexd::metrics {
namespace {

// Runs of spaces, tabs and newlines separate fields and never yield empty ones; blank or empty
// text gives an empty vector.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool number(std::string_view text, uint64_t& out) {
  // The whole text must be decimal digits: empty text, a sign, trailing bytes or a value above
  // uint64_t's range (result_out_of_range) all return false.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Error badFile(const std::string& path, std::string_view what) {
  return Error(EBADMSG, fmt::format("read {}: {}", path, what));
}

// Fields of /proc/<pid>/stat as proc(5) numbers them; the command name
// (field 2) is in parentheses and may hold blanks and parentheses itself,
// so counting starts after its last closing parenthesis.
constexpr size_t kUtime = 14, kStime = 15, kStartTime = 22, kRss = 24;
constexpr size_t kFirstAfterName = 3;

struct StatFields {
  uint64_t utime = 0, stime = 0, start_ticks = 0, rss_pages = 0;
};

Result<StatFields> readSelfStat(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  // The last ')' is used, so a command name such as "a) (b" does not shift the count.
  size_t paren = text->rfind(')');
  if (paren == std::string::npos) return badFile(path, "no command name in parentheses");
  auto rest = fields(std::string_view(*text).substr(paren + 1));
  // Field 24 is rest[21], so at least 22 fields must follow the name; 21 or fewer fail.
  if (rest.size() <= kRss - kFirstAfterName) return badFile(path, "too few fields");
  StatFields out;
  auto at = [&](size_t field, uint64_t& value) {
    // Field n sits at rest[n − 3]: utime (14) is rest[11], start time (22) is rest[19].
    return number(rest[field - kFirstAfterName], value);
  };
  if (!at(kUtime, out.utime) || !at(kStime, out.stime) || !at(kStartTime, out.start_ticks) ||
      !at(kRss, out.rss_pages)) {
    return badFile(path, "a time or size field is not a number");
  }
  return out;
}

// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
Result<uint64_t> readBootTime(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without '\n' is still examined; the first btime line that holds exactly one
    // number wins, and a malformed one is skipped.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto parts = fields(line);
    uint64_t value = 0;
    if (parts.size() == 2 && parts[0] == "btime" && number(parts[1], value)) return value;
  }
  return badFile(path, "no btime line");
}

// The soft limit of the "Max open files" line of /proc/<pid>/limits.
Result<double> readMaxOpenFiles(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  constexpr std::string_view kName = "Max open files";
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(kName)) continue;
    // Only the first line starting with the name decides: after it, parts[0] is the soft limit.
    // "Max open files  1024  4096  files" gives 1024; a non-numeric value gives the error below.
    auto parts = fields(line.substr(kName.size()));
    if (parts.empty()) break;
    if (parts[0] == "unlimited") return std::numeric_limits<double>::infinity();
    uint64_t value = 0;
    if (number(parts[0], value)) return static_cast<double>(value);
    break;
  }
  return badFile(path, "no \"Max open files\" limit");
}

Result<uint64_t> countEntries(const std::string& path) {
  auto entries = ReadDirEntries(path);
  if (!entries) return entries.error();
  return static_cast<uint64_t>(entries->size());
}

std::string value(double v) {
  // Spelled "+Inf" as the exposition format requires; other values use fmt's shortest form, so
  // 1024.0 prints as "1024" and 12.5 as "12.5".
  if (std::isinf(v)) return "+Inf";
  return fmt::format("{}", v);
}

}  // namespace

Result<ProcessStats> ReadProcessStats(const std::string& proc_root, long ticks_per_second,
                                      long page_size) {
  // sysconf reports failure as −1, and zero would divide by zero below, so both are refused before
  // any file is read.
  if (ticks_per_second <= 0 || page_size <= 0) {
    return Error(EINVAL, "read process stats: no clock tick rate or page size");
  }
  // Reads stop at the first failure and return its error; no partly filled stats are returned.
  auto stat = readSelfStat(proc_root + "/self/stat");
  if (!stat.ok()) return stat.error();
  auto boot = readBootTime(proc_root + "/stat");
  if (!boot.ok()) return boot.error();
  auto fds = countEntries(proc_root + "/self/fd");
  if (!fds.ok()) return fds.error();
  auto max_fds = readMaxOpenFiles(proc_root + "/self/limits");
  if (!max_fds.ok()) return max_fds.error();

  const double ticks = static_cast<double>(ticks_per_second);
  ProcessStats out;
  // Boot second plus start ticks over the tick rate: boot 1000 and 250 ticks at 100 per second
  // give 1002.5.
  out.start_time_seconds =
      static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks;
  // 300 resident pages of 4096 bytes give 1228800.
  out.resident_memory_bytes = stat->rss_pages * static_cast<uint64_t>(page_size);
  // User and system ticks are summed before dividing: 150 + 50 at 100 per second give 2.
  out.cpu_seconds = static_cast<double>(stat->utime + stat->stime) / ticks;
  out.open_fds = *fds;
  out.max_fds = *max_fds;
  return out;
}

Result<ProcessStats> ReadProcessStats() {
  return ReadProcessStats("/proc", sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
}

std::string ProcessExposition(const ProcessStats& stats) {
  std::string out;
  auto family = [&out](std::string_view name, std::string_view type, std::string_view help,
                       const std::string& sample) {
    // {0} repeats the name in all three lines; help comes before type in the arguments but TYPE
    // still names the type.
    out += fmt::format("# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name, help, type, sample);
  };
  family("process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.", value(stats.start_time_seconds));
  // Counts are printed with to_string so large byte and descriptor counts stay exact; only the
  // doubles go through value().
  family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         std::to_string(stats.resident_memory_bytes));
  family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
         value(stats.cpu_seconds));
  family("process_open_fds", "gauge", "Number of open file descriptors.",
         std::to_string(stats.open_fds));
  family("process_max_fds", "gauge", "Maximum number of open file descriptors.",
         value(stats.max_fds));
  return out;
}

}  // namespace velk::vexd::metrics
