#include "vexd/market_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "archive_fixture.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "test_peer.h"
#include "vexd/settings.h"
#include "vexd/state.h"

namespace velk::vexd {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using velk::testing::LogCapture;

// Local time of the Pacific zone by its POSIX rule (no zone files needed):
// daylight-saving time from the second Sunday of March to the first Sunday
// of November, changing at 02:00.
class PacificTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
    setenv("TZ", "PST8PDT,M3.2.0,M11.1.0", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static WallTime Local(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;

 protected:
  DaemonSettings settings;
  DaemonState state;
};

TEST_F(PacificTime, WakeUpIsTodayOrTheNextDayAtFourPlusTheOffset) {
  struct Case {
    const char* what;
    WallTime now;
    int offset;
    WallTime want;
  };
  const std::vector<Case> cases = {
      {"start at 02:30", Local(2024, 10, 22, 2, 30, 0), 133, Local(2024, 10, 22, 4, 2, 13)},
      {"start at 10:00", Local(2024, 10, 22, 10, 0, 0), 133, Local(2024, 10, 23, 4, 2, 13)},
      {"largest offset", Local(2024, 10, 22, 1, 0, 0), 299, Local(2024, 10, 22, 4, 4, 59)},
      {"exactly the moment", Local(2024, 10, 22, 4, 0, 0), 0, Local(2024, 10, 22, 4, 0, 0)},
      {"a second after", Local(2024, 10, 22, 4, 0, 1), 0, Local(2024, 10, 23, 4, 0, 0)},
      {"woke early, drawn later", Local(2024, 10, 22, 4, 0, 40), 200,
       Local(2024, 10, 22, 4, 3, 20)},
      {"end of the month", Local(2024, 10, 31, 23, 0, 0), 5, Local(2024, 11, 1, 4, 0, 5)},
      {"end of the year", Local(2024, 12, 31, 12, 0, 0), 0, Local(2025, 1, 1, 4, 0, 0)},
      // Clocks go forward on 10 March 2024 and back on 3 November 2024: the
      // next wake-up keeps 04:0x local time, 23 or 25 hours later.
      {"spring forward", Local(2024, 3, 9, 10, 0, 0), 60, Local(2024, 3, 10, 4, 1, 0)},
      {"fall back", Local(2024, 11, 2, 10, 0, 0), 60, Local(2024, 11, 3, 4, 1, 0)},
      {"night of the change", Local(2024, 3, 10, 1, 30, 0), 0, Local(2024, 3, 10, 4, 0, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalculateWakeUpTime(c.now, c.offset), c.want)
        << c.what << ": got " << FormatLogTime(CalculateWakeUpTime(c.now, c.offset));
  }
  // Across the change the day is not 24 hours long.
  EXPECT_EQ(CalculateWakeUpTime(Local(2024, 3, 9, 10, 0, 0), 0) -
                CalculateWakeUpTime(Local(2024, 3, 9, 3, 0, 0), 0),
            hours(23));
  EXPECT_EQ(CalculateWakeUpTime(Local(2024, 11, 2, 10, 0, 0), 0) -
                CalculateWakeUpTime(Local(2024, 11, 2, 3, 0, 0), 0),
            hours(25));
}

TEST_F(PacificTime, LogTimeFormat) {
  const std::vector<std::pair<WallTime, std::string>> cases = {
      {Local(2024, 10, 22, 4, 2, 13), "Oct 22, 2024 at 4:02:13 AM PDT"},
      {Local(2024, 1, 5, 0, 0, 7), "Jan 5, 2024 at 12:00:07 AM PST"},
      {Local(2024, 12, 31, 12, 30, 0), "Dec 31, 2024 at 12:30:00 PM PST"},
      {Local(2025, 7, 4, 23, 59, 59), "Jul 4, 2025 at 11:59:59 PM PDT"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(FormatLogTime(t), want);
}

TEST_F(PacificTime, RealWakeUpIsShortlyAfterFour) {
  for (int i = 0; i < 20; ++i) {
    WallTime wake = CalculateWakeUpTime();
    std::time_t t = std::chrono::system_clock::to_time_t(wake);
    std::tm l{};
    localtime_r(&t, &l);
    EXPECT_EQ(l.tm_hour, 4);
    EXPECT_LT(l.tm_min, 5);
    EXPECT_GT(wake, std::chrono::system_clock::now() - seconds(1));
    EXPECT_LE(wake - std::chrono::system_clock::now(), hours(25));
  }
}

// Time as the test sets it: a FakeClock whose calendar starts at `start`
// and wake-up offsets from a list; the task is stopped when it draws the
// last one, so it ends at the sleep that follows.
class DailySchedule {
 public:
  DailySchedule(WallTime start, std::deque<int> offsets) : offsets_(std::move(offsets)) {
    clock.wall = start;
  }
  // The offset function handed to the task.
  int NextOffset() {
    int next = 0;
    if (!offsets_.empty()) {
      next = offsets_.front();
      offsets_.pop_front();
    }
    if (offsets_.empty()) stop.request_stop();
    return next;
  }
  void Run(const std::function<Error()>& refresh) {
    runDownloadDaily(
        clock, stop.get_token(), [this] { return NextOffset(); }, refresh);
  }

  testing::FakeClock clock;
  std::stop_source stop;

 private:
  std::deque<int> offsets_;
};

TEST_F(PacificTime, DailyTaskRefreshesAtStartThenAfterEachWakeUp) {
  // Started at 02:30: refresh, sleep to 04:01:00; that refresh ends at
  // 04:01:30, before the fresh draw of 04:03:20, so a second refresh follows
  // the same morning; the third draw (04:01:40) has passed by then, so the
  // next wake-up is the next day's.
  DailySchedule schedule(Local(2024, 10, 22, 2, 30, 0), {60, 200, 100});
  std::vector<WallTime> refreshed_at;
  LogCapture log;
  schedule.Run([&]() -> Error {
    refreshed_at.push_back(schedule.clock.WallNow());
    schedule.clock.wall += seconds(30);
    return refreshed_at.size() == 2 ? Error(ECONNREFUSED, "server down") : Error();
  });
  ASSERT_EQ(refreshed_at.size(), 3u);
  EXPECT_EQ(refreshed_at[0], Local(2024, 10, 22, 2, 30, 0));
  EXPECT_EQ(refreshed_at[1], Local(2024, 10, 22, 4, 1, 0));
  EXPECT_EQ(refreshed_at[2], Local(2024, 10, 22, 4, 3, 20));
  EXPECT_EQ(log.Texts(),
            (std::vector<std::string>{
                "Successfully downloaded CSV Database at Oct 22, 2024 at 2:30:30 AM PDT",
                "Next auto-download for CSV Database update: Oct 22, 2024 at 4:01:00 AM PDT",
                "Auto-download time has arrived",
                "Download error: server down",
                "Next auto-download for CSV Database update: Oct 22, 2024 at 4:03:20 AM PDT",
                "Auto-download time has arrived",
                "Successfully downloaded CSV Database at Oct 22, 2024 at 4:03:50 AM PDT",
                "Next auto-download for CSV Database update: Oct 23, 2024 at 4:01:40 AM PDT",
            }));
  // The sleeps are waits of a minute at most on the clock.
  for (auto wait : schedule.clock.waits) EXPECT_LE(wait, std::chrono::minutes(1));
}

TEST_F(PacificTime, DailyTaskStartedAtTenSleepsUntilTheNextMorning) {
  // The clocks go forward in the night: the sleep ends at 04:00 local time
  // of the next day, 17 hours later.
  DailySchedule schedule(Local(2024, 3, 9, 10, 0, 0), {0, 0});
  int refreshes = 0;
  schedule.Run([&]() -> Error {
    if (++refreshes == 2) {
      EXPECT_EQ(schedule.clock.WallNow(), Local(2024, 3, 10, 4, 0, 0));
    }
    return Error();
  });
  EXPECT_EQ(refreshes, 2);
}

TEST(DailyTask, AStopEndsItsSleepAtOnce) {
  LogCapture log;
  std::stop_source stop;
  int refreshes = 0;
  std::thread task([&] {
    runDownloadDaily(
        RealClock(), stop.get_token(), [] { return 0; },
        [&]() -> Error {
          ++refreshes;
          return Error();
        });
  });
  stop.request_stop();
  task.join();  // a sleep until the next 04:00 ends with the stop
  EXPECT_EQ(refreshes, 1);
}

// A refresh against a real server on loopback, into a private program
// folder that already holds a CSV file, the archive of the last refresh and
// a program.
class MarketDataRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.marketData.targetDir = dir_.path();
    ASSERT_TRUE(velk::testing::WriteFile(dir_ / "USDJPY_H1.csv", kOldCsv));
    ASSERT_TRUE(velk::testing::WriteFile(dir_ / "USDJPYdata.tar.gz", kOldArchive));
    ASSERT_TRUE(velk::testing::WriteFile(dir_ / "simulator", kProgram));
  }
  // The bytes of a gzip'd tar holding `entries`.
  std::string Archive(const std::vector<velk::testing::RawEntry>& entries) {
    std::string path = scratch_ / "a.tar.gz";
    EXPECT_TRUE(velk::testing::WriteRawTarGz(path, entries));
    return velk::testing::ReadFile(path);
  }
  // The program folder's names, sorted.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr const char* kOldCsv = "Date,Time\n2024.01.02,00:00\n";
  static constexpr const char* kOldArchive = "the archive of the last refresh";
  static constexpr const char* kProgram = "#!/bin/sh\necho simulator\n";
  velk::testing::TempDir dir_, scratch_;

 protected:
  DaemonSettings settings;
  DaemonState state;
};

// Whatever the server sends, a refusal leaves the folder byte for byte as it
// was, and nothing but regular *.csv files at the archive's top ever lands
// in it.
TEST_F(MarketDataRefresh, RefusesDamagedArchivesAndUnpacksOnlyTopLevelCsvFiles) {
  using velk::testing::File;
  const std::string good = Archive({File("USDJPY_H1.csv", "Date,Time\nnew\n")});
  const std::vector<std::string> kBefore = {"USDJPY_H1.csv", "USDJPYdata.tar.gz", "simulator"};
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"error page", 404, "<html><body>404 Not Found</body></html>\n", false},
      {"cut archive", 200, good.substr(0, good.size() / 2), false},
      {"no trailer", 200, good.substr(0, good.size() - 8), false},
      {"no CSV file", 200, Archive({File("README", "x"), File("data/a.csv", "x")}), false},
      {"a program and a CSV file", 200,
       Archive({File("simulator", "replaced"), File("../escape.csv", "x"),
                File("/tmp/absolute.csv", "x"), File("data/inner.csv", "x"),
                velk::testing::Dir("folder.csv"), velk::testing::Symlink("link.csv", "simulator"),
                velk::testing::Hardlink("hard.csv", "simulator"),
                File("./USDJPY_H1.csv", "Date,Time\nnew\n")}),
       true},
  };
  velk::testing::TestPeer peer;
  const Case* current = nullptr;
  peer.server().Get("/csv/USDJPYdata.tar.gz",
                    [&current](const httplib::Request&, httplib::Response& reply) {
                      reply.status = current->status;
                      reply.set_content(current->body, "application/gzip");
                    });
  peer.Start();
  settings.cfg.OrvixServerURL = peer.URL("/");
  for (const Case& c : cases) {
    current = &c;
    LogCapture log;
    Error err = DownloadFileList(settings, state);
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.message();
    EXPECT_EQ(Names(), kBefore) << c.name;
    EXPECT_EQ(velk::testing::ReadFile(dir_ / "simulator"), kProgram) << c.name;
    if (c.ok) {
      EXPECT_EQ(velk::testing::ReadFile(dir_ / "USDJPY_H1.csv"), "Date,Time\nnew\n") << c.name;
      EXPECT_EQ(velk::testing::ReadFile(dir_ / "USDJPYdata.tar.gz"), c.body) << c.name;
    } else {
      EXPECT_EQ(velk::testing::ReadFile(dir_ / "USDJPY_H1.csv"), kOldCsv) << c.name;
      EXPECT_EQ(velk::testing::ReadFile(dir_ / "USDJPYdata.tar.gz"), kOldArchive) << c.name;
      EXPECT_NE(log.Text().find("failed to extract CSV Database file set: "), std::string::npos)
          << c.name << ": " << log.Text();
    }
  }
  EXPECT_FALSE(
      velk::testing::Exists(std::filesystem::path(dir_.path()).parent_path() / "escape.csv"));
  EXPECT_FALSE(velk::testing::Exists("/tmp/absolute.csv"));
}

// A reply that ends before its announced length is a failed download,
// tried 4 times; nothing in the folder changes.
TEST_F(MarketDataRefresh, AReplyCutShortIsAFailedDownload) {
  const std::string good = Archive({velk::testing::File("USDJPY_H1.csv", "new\n")});
  velk::testing::RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(good.size()) +
                              "\r\n\r\n" + good.substr(0, good.size() - 8));
  settings.cfg.OrvixServerURL = peer.URL("/");
  LogCapture log;
  Error err = DownloadFileList(settings, state);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(log.Text().find("Download error on attempt 4: "), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("Failed to download USDJPYdata.tar.gz after 4 retries: "),
            std::string::npos);
  EXPECT_EQ(Names(), (std::vector<std::string>{"USDJPY_H1.csv", "USDJPYdata.tar.gz", "simulator"}));
  EXPECT_EQ(velk::testing::ReadFile(dir_ / "USDJPY_H1.csv"), kOldCsv);
  EXPECT_EQ(velk::testing::ReadFile(dir_ / "USDJPYdata.tar.gz"), kOldArchive);
}

}  // namespace
}  // namespace velk::vexd
