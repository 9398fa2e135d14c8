#include "vexd/market_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <thread>

#include "common/download.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/url.h"
#include "vexd/app.h"
#include "vexd/children.h"
#include "vexd/config.h"
#include "vexd/metrics.h"

namespace velk::vexd {

MarketDataSettings marketDataSettings;

namespace {

constexpr int kAttempts = 4;
constexpr char kArchivePath[] = "/csv/USDJPYdata.tar.gz";

std::string LastPathElement(const std::string& url) {
  auto parsed = ParseUrl(url);
  std::string path = parsed ? parsed->path : url;
  return std::string(BaseName(path));
}

std::string InTarget(const std::string& name) {
  return JoinPath(marketDataSettings.targetDir, name);
}

Error downloadAll() {
  auto urls = DBDownloadList();
  if (!urls) return urls.error();
  std::vector<std::string> names;
  for (const auto& url : *urls) {
    std::string name = LastPathElement(url);
    Error last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      last = DownloadFile(url, marketDataSettings.targetDir, name);
      if (last.ok()) break;
      Logf("Download error on attempt {}: {}. Retrying...\n", attempt, last.message());
    }
    if (!last.ok()) {
      Logf("Failed to download {} after {} retries: {}\n", name, kAttempts, last.message());
      return last;
    }
    names.push_back(name);
  }
  for (const auto& name : names) {
    auto tar = RunToExit("tar", {"xfz", InTarget(name), "-C", marketDataSettings.targetDir});
    Error err = !tar ? tar.error() : tar->ok() ? Error() : Error(EIO, tar->Text());
    if (!err.ok()) {
      Logf("failed to extract CSV Database file set: {}", err.message());
      return err;
    }
  }
  metrics::MarketDataRefreshed();
  return {};
}

WallTime LocalClockTime(std::tm day, int offsetSeconds) {
  day.tm_hour = 4;
  day.tm_min = 0;
  day.tm_sec = offsetSeconds;  // mktime carries seconds over into minutes
  day.tm_isdst = -1;           // whatever the zone's rule says for that day
  return std::chrono::system_clock::from_time_t(std::mktime(&day));
}

class RealClock : public DailyClock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  bool SleepUntil(WallTime t) override {
    // In steps of a minute at most, so a change of the machine's clock
    // (or a suspend) is noticed within a minute.
    for (;;) {
      auto left = t - std::chrono::system_clock::now();
      if (left <= WallTime::duration::zero()) return true;
      std::this_thread::sleep_for(std::min<WallTime::duration>(left, std::chrono::minutes(1)));
    }
  }
  int WakeUpOffsetSeconds() override {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, 299)(engine);
  }
};

}  // namespace

Result<std::vector<std::string>> DBDownloadList() {
  auto url = ParseUrl(OrvixServerURL(app.cfg));
  if (!url) return url.error();
  Url archive = *url;
  archive.path = kArchivePath;
  archive.has_query = archive.has_fragment = false;
  archive.query.clear();
  archive.fragment.clear();
  return std::vector<std::string>{archive.String()};
}

Error DownloadFileList() { return app.maintenance.RunInTurn(downloadAll); }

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

WallTime CalculateWakeUpTime() {
  DailyClock& clock = RealDailyClock();
  return CalculateWakeUpTime(clock.Now(), clock.WakeUpOffsetSeconds());
}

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

DailyClock& RealDailyClock() {
  static RealClock clock;
  return clock;
}

void runDownloadDaily(DailyClock& clock, const std::function<Error()>& refresh) {
  auto refreshAndLog = [&] {
    if (Error err = refresh(); !err.ok()) {
      Logf("Download error: {}\n", err.message());
    } else {
      Logf("Successfully downloaded CSV Database at {}\n", FormatLogTime(clock.Now()));
    }
  };
  refreshAndLog();
  for (;;) {
    WallTime wake = CalculateWakeUpTime(clock.Now(), clock.WakeUpOffsetSeconds());
    Logf("Next auto-download for CSV Database update: {}\n", FormatLogTime(wake));
    if (!clock.SleepUntil(wake)) return;
    Log("Auto-download time has arrived\n");
    refreshAndLog();
  }
}

void DownloadDaily() {
  runDownloadDaily(RealDailyClock(), DownloadFileList);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // the real clock never stops
}

}  // namespace velk::vexd
