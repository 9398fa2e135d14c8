/*
 * Refreshes the simulator's market data from the download list. downloadAll fetches every archive
 * into a hidden ".part" name with retries, then hands each to installCsvSet. installCsvSet checks
 * the archive as a whole, unpacks its top-level CSV members into a staging folder and renames them
 * into the target folder. DownloadFileList runs a refresh as a shared maintenance job, and
 * runDownloadDaily repeats it each day at a computed local wake-up time until stopped.
 */
#include "vexd/market_data.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <random>

#include "common/download.h"
#include "common/fd.h"
#include "common/file_helpers.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/url.h"
#include "vexd/config.h"
#include "vexd/gzip_tar_check.h"
#include "vexd/metrics.h"
#include "vexd/settings.h"
#include "vexd/simulation.h"
#include "vexd/state.h"

namespace velk::vexd {

namespace {

// Each archive gets this many download tries in a row, with no pause between them in this loop.
constexpr int kAttempts = 4;
constexpr char kArchivePath[] = "/csv/USDJPYdata.tar.gz";

// Takes the base name of the URL's path; a string that does not parse as a URL is handed to
// BaseName whole.
std::string LastPathElement(const std::string& url) {
  auto parsed = ParseUrl(url);
  std::string path = parsed ? parsed->path : url;
  return std::string(BaseName(path));
}

std::string InTarget(const DaemonSettings& settings, const std::string& name) {
  return JoinPath(settings.marketData.targetDir, name);
}

// Where an archive is downloaded before it is known to be whole: a hidden
// name that no CSV pattern matches. The folder the CSV files are unpacked
// into before they are renamed into place, on the same file system.
std::string PartName(const std::string& name) { return "." + name + ".part"; }
// Staging lives inside the target folder so each rename into place stays on one file system; the
// leading dot keeps it apart from any CSV name.
constexpr char kStagingDir[] = ".csv-staging";

// The member's file name when it is a regular file named *.csv in no
// folder ("./" in front allowed), else empty: nothing else is unpacked.
std::string CsvMemberName(struct archive_entry* entry) {
  // Directories, symlinks and hard-link entries are skipped, so only plain file data is ever
  // written out.
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
    return {};
  }
  const char* path = archive_entry_pathname(entry);
  std::string_view name = path ? path : "";
  if (name.starts_with("./")) name.remove_prefix(2);
  // The length check rejects a bare ".csv". The slash check rejects nested members, so no name can
  // point outside staging: "./a.csv" gives "a.csv", but "x/a.csv" gives nothing.
  if (name.size() <= 4 || !name.ends_with(".csv") || name.find('/') != std::string_view::npos) {
    return {};
  }
  return std::string(name);
}

// Writes the current member's data to `path`, flushed to disk.
Error WriteMember(struct archive* a, const std::string& path) {
  // O_TRUNC makes a repeated member name overwrite the earlier copy, so the last one in the
  // archive wins; O_NOFOLLOW refuses to write through a symlink at that path.
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!fd) return fd.error();
  char buf[1 << 16];
  for (;;) {
    // A read of 0 bytes marks the end of this member's data.
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return Error(EBADMSG, fmt::format("tar: {}", archive_error_string(a)));
    if (Error err = WriteAll(fd->get(), std::string_view(buf, static_cast<size_t>(n)), path);
        !err.ok()) {
      return err;
    }
  }
  // Flushed before the caller renames it, so a file renamed into place already has its contents on
  // disk.
  if (::fsync(fd->get()) != 0) return Error::Sys(errno, "fsync", path);
  return fd->Close();
}

// Unpacks the CSV members of `archive` into `staging`; their names, in
// archive order, each once.
Result<std::vector<std::string>> StageCsvFiles(const std::string& archive,
                                               const std::string& staging) {
  auto tar = OpenGzipTar(archive);
  if (!tar) return tar.error();
  struct archive* a = tar->reader.get();
  std::vector<std::string> names;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are tolerated; only header results below ARCHIVE_WARN abort the unpacking.
    if (rc < ARCHIVE_WARN) {
      return Error(EBADMSG, fmt::format("tar: {}", archive_error_string(a)));
    }
    std::string name = CsvMemberName(entry);
    if (name.empty()) continue;
    if (Error err = WriteMember(a, JoinPath(staging, name)); !err.ok()) return err;
    // A name repeated in the archive is listed once, and its staged file holds the last copy.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (names.empty()) return Error(EBADMSG, archive + ": no CSV files at the top of the archive");
  return names;
}

// Checks the downloaded archive `part` as a whole, stages its CSV files and
// renames each into the target folder, then the archive to `name`. On any
// failure before the renames nothing in the target folder has changed.
Error installCsvSet(const DaemonSettings& settings, const std::string& part,
                    const std::string& name) {
  // The whole archive is verified before anything is staged, so a truncated or corrupt download is
  // refused before any CSV file is touched.
  if (Error err = CheckGzipTar(part); !err.ok()) {
    return err.Rephrase(fmt::format("{} is damaged: {}", name, err.message()));
  }
  const std::string staging = InTarget(settings, kStagingDir);
  // A staging folder left by an earlier run is cleared first; its absence is fine.
  if (Error err = RemoveAll(staging); !err.ok() && !err.Is(ENOENT)) return err;
  if (::mkdir(staging.c_str(), 0700) != 0) return Error::Sys(errno, "mkdir", staging);
  auto names = StageCsvFiles(part, staging);
  Error err = names ? Error() : names.error();
  // Renames stop at the first failure; the staging folder is removed afterwards either way.
  for (size_t i = 0; err.ok() && i < names->size(); ++i) {
    const std::string& csv = (*names)[i];
    if (::rename(JoinPath(staging, csv).c_str(), InTarget(settings, csv).c_str()) != 0) {
      err = Error::Sys(errno, "rename", InTarget(settings, csv));
    }
  }
  (void)RemoveAll(staging);
  if (!err.ok()) return err;
  // The archive gets its final name only after all of its CSV files are in place.
  if (::rename(part.c_str(), InTarget(settings, name).c_str()) != 0) {
    return Error::Sys(errno, "rename", InTarget(settings, name));
  }
  return {};
}

// Every archive is downloaded before any is unpacked, so a failed download leaves the target
// folder untouched apart from removing its own ".part" file.
Error downloadAll(const DaemonSettings& settings, DaemonState& state) {
  auto urls = DBDownloadList(settings);
  if (!urls) return urls.error();
  std::vector<std::string> names;
  for (const auto& url : *urls) {
    std::string name = LastPathElement(url);
    Error last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      last = DownloadFile(url, settings.marketData.targetDir, PartName(name));
      if (last.ok()) break;
      Logf("Download error on attempt {}: {}. Retrying...\n", attempt, last.message());
    }
    if (!last.ok()) {
      (void)::unlink(InTarget(settings, PartName(name)).c_str());
      Logf("Failed to download {} after {} retries: {}\n", name, kAttempts, last.message());
      return last;
    }
    names.push_back(name);
  }
  // Archives are installed in list order, and the first refusal stops the rest; its ".part" file
  // is then removed.
  for (const auto& name : names) {
    Error err = installCsvSet(settings, InTarget(settings, PartName(name)), name);
    if (!err.ok()) {
      (void)::unlink(InTarget(settings, PartName(name)).c_str());
      Logf("failed to extract CSV Database file set: {}", err.message());
      return err;
    }
  }
  // The refresh timestamp metric moves only when every archive has been installed.
  state.metrics.MarketDataRefreshed();
  return {};
}

// For example, an offset of 137 gives tm_sec 137, which mktime turns into 04:02:17.
WallTime LocalClockTime(std::tm day, int offsetSeconds) {
  day.tm_hour = 4;
  day.tm_min = 0;
  day.tm_sec = offsetSeconds;  // mktime carries seconds over into minutes
  day.tm_isdst = -1;           // whatever the zone's rule says for that day
  return std::chrono::system_clock::from_time_t(std::mktime(&day));
}

}  // namespace

// Keeps the scheme, host and port of the configured server and replaces the path; the query and
// fragment are dropped so none of them reach the archive URL.
Result<std::vector<std::string>> DBDownloadList(const DaemonSettings& settings) {
  auto url = ParseUrl(OrvixServerURL(settings.cfg));
  if (!url) return url.error();
  Url archive = *url;
  archive.path = kArchivePath;
  archive.has_query = archive.has_fragment = false;
  archive.query.clear();
  archive.fragment.clear();
  return std::vector<std::string>{archive.String()};
}

Error DownloadFileList(const DaemonSettings& settings, DaemonState& state) {
  return state.maintenance.RunShared(MaintenanceLock::Job::kRefresh,
                                     [&] { return downloadAll(settings, state); });
}

// With now at 05:00 and an offset of 137, today's 04:02:17 has already passed, so tomorrow is
// used. Bumping tm_mday past the month's end (31 + 1) is normalised by mktime into the next month.
// A now exactly equal to the wake-up time still returns today.
WallTime CalculateWakeUpTime(WallTime now, int offsetSeconds) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm today{};
  localtime_r(&t, &today);
  WallTime wake = LocalClockTime(today, offsetSeconds);
  if (now <= wake) return wake;
  std::tm tomorrow = today;
  tomorrow.tm_mday += 1;
  return LocalClockTime(tomorrow, offsetSeconds);
}

// A fresh random_device on each call gives each day its own offset.
int WakeUpOffsetSeconds() {
  std::random_device random;
  return std::uniform_int_distribution<int>(0, 299)(random);
}

WallTime CalculateWakeUpTime() {
  return CalculateWakeUpTime(RealClock().WallNow(), WakeUpOffsetSeconds());
}

// Hour 0 prints as 12 AM and hour 13 as 1 PM. A null tm_zone leaves an empty zone after the AM/PM
// marker.
std::string FormatLogTime(WallTime t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm l{};
  localtime_r(&s, &l);
  int hour12 = l.tm_hour % 12 == 0 ? 12 : l.tm_hour % 12;
  return fmt::format("{} {}, {} at {}:{:02}:{:02} {} {}", kMonths[l.tm_mon], l.tm_mday,
                     l.tm_year + 1900, hour12, l.tm_min, l.tm_sec, l.tm_hour < 12 ? "AM" : "PM",
                     l.tm_zone ? l.tm_zone : "");
}

// A failed refresh is only logged and the loop carries on to the next day. The wake-up is
// recomputed from the clock on each pass, so time spent refreshing does not shift the schedule.
void runDownloadDaily(Clock& clock, const std::stop_token& stop,
                      const std::function<int()>& wakeUpOffset,
                      const std::function<Error()>& refresh) {
  auto refreshAndLog = [&] {
    if (Error err = refresh(); !err.ok()) {
      Logf("Download error: {}\n", err.message());
    } else {
      Logf("Successfully downloaded CSV Database at {}\n", FormatLogTime(clock.WallNow()));
    }
  };
  refreshAndLog();
  for (;;) {
    WallTime wake = CalculateWakeUpTime(clock.WallNow(), wakeUpOffset());
    Logf("Next auto-download for CSV Database update: {}\n", FormatLogTime(wake));
    if (!SleepUntilWallTime(clock, wake, stop)) return;
    Log("Auto-download time has arrived\n");
    refreshAndLog();
  }
}

// Refreshes go through DownloadFileList, so they share their turn with control-request refreshes
// and installations.
void DownloadDaily(const DaemonSettings& settings, DaemonState& state) {
  runDownloadDaily(RealClock(), state.cancel.get_token(), WakeUpOffsetSeconds,
                   [&] { return DownloadFileList(settings, state); });
}

}  // namespace velk::vexd
