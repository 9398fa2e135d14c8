// The market-data set the simulator reads: DownloadFileList fetches every
// archive of DBDownloadList from the maker's server (OrvixServerURL +
// "/csv/USDJPYdata.tar.gz") into the simulator's program directory, under a
// temporary name, checks it as a whole gzip'd tar and puts the regular
// *.csv files at its top in place, each written whole and then renamed;
// DownloadDaily refreshes once at start and then every day shortly after
// 04:00 local time.
//
// Thread rules: DownloadFileList may be called from any task (the daily
// task, a control request); it runs as one job of state.maintenance, so it
// never overlaps another refresh or a simulator installation. A caller
// that comes while a refresh runs or waits for its turn gets that
// refresh's outcome instead of starting another. DownloadDaily runs on a
// task of its own until the process cancellation trips.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "vexd/clock.h"
#include "vexd/settings.h"
#include "vexd/state.h"

namespace velk::vexd {

// The archive URLs, on the server OrvixServerURL names. Fails when the
// setting does not parse as a URL.
Result<std::vector<std::string>> DBDownloadList(const DaemonSettings& settings);

// One refresh: each archive downloaded to ".<name>.part" with up to 4
// attempts (a reply that ends before its announced length fails one), then
// each checked and unpacked: only regular files named *.csv at the
// archive's top, staged in ".csv-staging" and renamed into place, then the
// archive renamed to <name>. Returns the last download cause after 4 failed
// attempts (later archives untouched, nothing unpacked), or the refusal of
// an archive: "<name> is damaged: <cause>" (not a whole gzip'd tar, kind
// EBADMSG), "<path>: no CSV files at the top of the archive" (EBADMSG), or
// a failure to write or rename. A refused archive changes nothing in the
// directory: the CSV files and the last good archive stay byte for byte.
Error DownloadFileList(const DaemonSettings& settings, DaemonState& state);

// Today at 04:00:00 local time plus `offsetSeconds`, or, when `now` is
// already past that, the same local clock time on the next calendar day
// (so across a daylight-saving change it is not now + 24 h).
WallTime CalculateWakeUpTime(WallTime now, int offsetSeconds);
// The next wake-up from the real clock, with a fresh random offset 0-299 s.
WallTime CalculateWakeUpTime();

// "Oct 22, 2024 at 4:02:13 AM PDT", in the local zone.
std::string FormatLogTime(WallTime t);

// A fresh whole number of seconds, 0 to 299, for the next wake-up.
int WakeUpOffsetSeconds();

// Refreshes with `refresh`, then until `stop` trips: computes the next
// wake-up from `clock`'s calendar time and `wakeUpOffset`, logs it, sleeps
// on `clock` (SleepUntilWallTime), refreshes. Every outcome is logged.
void runDownloadDaily(Clock& clock, const std::stop_token& stop,
                      const std::function<int()>& wakeUpOffset,
                      const std::function<Error()>& refresh);

// The daily task with the real clock and DownloadFileList; returns once the
// process cancellation (state.cancel) trips.
void DownloadDaily(const DaemonSettings& settings, DaemonState& state);

}  // namespace velk::vexd
