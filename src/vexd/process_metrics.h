// The process metrics that Prometheus' client libraries export under the
// same names (process_start_time_seconds, process_resident_memory_bytes,
// process_cpu_seconds_total, process_open_fds, process_max_fds), read from
// Linux's /proc: <proc>/self/stat, <proc>/self/fd, <proc>/self/limits and
// the boot time in <proc>/stat.
//
// Thread rules: no shared state; every call reads the files afresh.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace velk::vexd::metrics {

struct ProcessStats {
  double start_time_seconds = 0;  // since the Unix epoch
  uint64_t resident_memory_bytes = 0;
  double cpu_seconds = 0;  // user and system time together
  // Entries of <proc>/self/fd, the descriptor that lists them included,
  // as Prometheus' Go client counts them.
  uint64_t open_fds = 0;
  // The soft limit on open files; infinity when "unlimited".
  double max_fds = 0;
};

// Reads the stats of the process from the /proc tree at `proc_root`, with
// the kernel's units given: clock ticks per second (for times in the stat
// file) and the page size (for its resident set). Errors: the first file
// that cannot be read (its errno as kind), or EBADMSG for a file whose
// contents do not have the expected shape, naming the file.
Result<ProcessStats> ReadProcessStats(const std::string& proc_root, long ticks_per_second,
                                      long page_size);
// The calling process's stats from /proc with the running kernel's units.
Result<ProcessStats> ReadProcessStats();

// The five families in the text exposition format, HELP and TYPE lines
// included.
std::string ProcessExposition(const ProcessStats& stats);

}  // namespace velk::vexd::metrics
