#include "common/rfc3339.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <random>
#include <string>

namespace velk {
namespace {

// Instants below were computed independently (Python's calendar.timegm).
struct ParseCase {
  std::string text;
  int64_t unix_sec;
  int32_t nsec;
  int32_t offset;
  std::string formatted;  // what FormatRfc3339 writes back
};

TEST(Rfc3339, ParsesAndFormatsKeepingTheOffset) {
  const ParseCase cases[] = {
      {"2024-10-21T16:21:39-07:00", 1729552899, 0, -25200, "2024-10-21T16:21:39-07:00"},
      {"2024-10-21T23:21:39Z", 1729552899, 0, 0, "2024-10-21T23:21:39Z"},
      {"2024-10-21T23:21:39+00:00", 1729552899, 0, 0, "2024-10-21T23:21:39Z"},
      {"2024-10-22T05:51:39+06:30", 1729552899, 0, 23400, "2024-10-22T05:51:39+06:30"},
      {"2024-10-21t23:21:39z", 1729552899, 0, 0, "2024-10-21T23:21:39Z"},
      {"2024-10-21T16:25:03.123456789-07:00", 1729553103, 123456789, -25200,
       "2024-10-21T16:25:03.123456789-07:00"},
      {"2024-10-21T23:21:39.5Z", 1729552899, 500000000, 0, "2024-10-21T23:21:39.5Z"},
      {"2024-10-21T23:21:39.120Z", 1729552899, 120000000, 0, "2024-10-21T23:21:39.12Z"},
      {"2024-10-21T23:21:39.000Z", 1729552899, 0, 0, "2024-10-21T23:21:39Z"},
      {"2024-10-21T23:21:39.000000001Z", 1729552899, 1, 0, "2024-10-21T23:21:39.000000001Z"},
      {"2000-02-29T12:00:00Z", 951825600, 0, 0, "2000-02-29T12:00:00Z"},
      {"1969-12-31T23:59:59Z", -1, 0, 0, "1969-12-31T23:59:59Z"},
      {"1969-12-31T23:59:59.25Z", -1, 250000000, 0, "1969-12-31T23:59:59.25Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      // The zone moves the instant across midnight and into the previous year.
      {"2024-01-01T00:30:00+01:00", 1704065400, 0, 3600, "2024-01-01T00:30:00+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> t = ParseRfc3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->unix_sec, c.unix_sec);
    EXPECT_EQ(t->nsec, c.nsec);
    EXPECT_EQ(t->offset, c.offset);
    EXPECT_EQ(FormatRfc3339(*t), c.formatted);
    Result<Time> again = ParseRfc3339(FormatRfc3339(*t));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *t);
  }
}

TEST(Rfc3339, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(FormatRfc3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339Seconds(zero), "0001-01-01T00:00:00Z");
  // The zero instant stays the zero time in any zone, so it is always written
  // the one way that readers recognise.
  EXPECT_EQ(FormatRfc3339(Time{Time::kZeroUnix, 0, -25200}), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(FromUnix(0).IsZero());
  EXPECT_FALSE(FromUnix(Time::kZeroUnix, 1).IsZero());
  Result<Time> parsed = ParseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Rfc3339, SecondsFormDropsTheFraction) {
  EXPECT_EQ(FormatRfc3339Seconds(FromUnix(1729553103, 999999999, -25200)),
            "2024-10-21T16:25:03-07:00");
  EXPECT_EQ(FormatRfc3339Seconds(FromUnix(1729552899, 0, 0)), "2024-10-21T23:21:39Z");
}

TEST(Rfc3339, OffsetWithSecondsIsWrittenToTheMinuteAndKeepsTheInstant) {
  // Los Angeles local mean time before 1883: -07:52:58.
  const Time t = FromUnix(-3000000000, 0, -(7 * 3600 + 52 * 60 + 58));
  const std::string text = FormatRfc3339(t);
  EXPECT_EQ(text.substr(text.size() - 6), "-07:52");
  Result<Time> back = ParseRfc3339(text);
  ASSERT_TRUE(back.ok()) << text;
  EXPECT_TRUE(back->SameInstant(t)) << text;
}

struct ErrorCase {
  std::string text;
  std::string what;
};

TEST(Rfc3339, RejectsMalformedAndOutOfRange) {
  const ErrorCase cases[] = {
      {"", "want a date of the form YYYY-MM-DD"},
      {"2024-10-21", "want 'T' between date and time"},
      {"2024-10-21 16:21:39Z", "want 'T' between date and time"},
      {"24-10-21T16:21:39Z", "want a date of the form YYYY-MM-DD"},
      {"2024-1-21T16:21:39Z", "want a date of the form YYYY-MM-DD"},
      {"2024-10-21T16:21Z", "want a time of day of the form hh:mm:ss"},
      {"2024-10-21T16:21:39", "missing zone offset (Z or +hh:mm)"},
      {"2024-10-21T16:21:39+0700", "want a zone offset of the form Z, +hh:mm or -hh:mm"},
      {"2024-10-21T16:21:39-07", "want a zone offset of the form Z, +hh:mm or -hh:mm"},
      {"2024-10-21T16:21:39.Z", "want digits after the decimal point"},
      {"2024-10-21T16:21:39.1234567891Z", "fraction longer than 9 digits"},
      {"2024-10-21T16:21:39Zjunk", "extra text after the zone offset"},
      {"2024-10-21T16:21:39Z ", "extra text after the zone offset"},
      {"0000-01-01T00:00:00Z", "year out of range"},
      {"2024-00-21T16:21:39Z", "month out of range"},
      {"2024-13-21T16:21:39Z", "month out of range"},
      {"2024-10-00T16:21:39Z", "day out of range"},
      {"2023-02-29T16:21:39Z", "day out of range"},
      {"1900-02-29T16:21:39Z", "day out of range"},
      {"2024-04-31T16:21:39Z", "day out of range"},
      {"2024-10-21T24:00:00Z", "hour out of range"},
      {"2024-10-21T16:60:39Z", "minute out of range"},
      {"2024-10-21T16:21:60Z", "second out of range"},
      {"2024-10-21T16:21:39+24:00", "zone offset hour out of range"},
      {"2024-10-21T16:21:39+07:60", "zone offset minute out of range"},
      {"2024-10-21T16:21:39\xff", "want a zone offset of the form Z, +hh:mm or -hh:mm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> t = ParseRfc3339(c.text);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().Is(EINVAL));
    EXPECT_EQ(t.error().message(), "parsing time \"" + c.text + "\": " + c.what);
  }
}

// The forms peers write ("...SSZ", "...SS+hh:mm") are read at fixed places;
// the same text with a fraction of zero is read by the general reader. Both
// must give the same time, or fail for the same reason, whatever the fields
// hold: in range, out of it, or a stray character in the date or time.
TEST(Rfc3339, FixedFormsReadAsTheGeneralReaderReadsThem) {
  std::mt19937 rng(3339);
  auto two = [&](int below) { return fmt::format("{:02}", rng() % below); };
  const std::string stray = "09-:Tt Zz+x/\xc3";
  int read = 0;
  for (int round = 0; round < 20000; ++round) {
    const int year =
        round % 50 == 0 ? static_cast<int>(rng() % 3) : 1 + static_cast<int>(rng() % 9999);
    const std::string civil = fmt::format("{:04}-{}-{}{}{}:{}:{}", year, two(14), two(33),
                                          rng() % 8 == 0 ? "t" : "T", two(26), two(62), two(62));
    std::string zone = rng() % 3 == 0
                           ? (rng() % 8 == 0 ? "z" : "Z")
                           : fmt::format("{}{}:{}", rng() % 2 ? '+' : '-', two(26), two(62));
    std::string fixed = civil + zone;
    // A stray character in the date or time (one in the zone would read
    // differently after the inserted fraction).
    if (rng() % 10 == 0) fixed[rng() % 19] = stray[rng() % stray.size()];
    // The general reader's form: a fraction of zero before the zone.
    std::string general = fixed;
    general.insert(19, ".0");
    SCOPED_TRACE(fixed);
    Result<Time> a = ParseRfc3339(fixed);
    Result<Time> b = ParseRfc3339(general);
    ASSERT_EQ(a.ok(), b.ok());
    if (a.ok()) {
      EXPECT_EQ(*a, *b);
      ++read;
    } else {
      auto reason = [](const Error& e) { return e.message().substr(e.message().rfind("\": ")); };
      EXPECT_EQ(reason(a.error()), reason(b.error()));
    }
  }
  EXPECT_GT(read, 1000);  // the fields land in range often enough
}

// Formatting puts every field's digits in place, and AppendRfc3339 writes
// what FormatRfc3339 does, over the whole range of years, fractions and
// offsets (and beyond the years text can hold).
TEST(Rfc3339, FormatWritesEveryFieldAndAppendAgrees) {
  std::mt19937_64 rng(3340);
  const int64_t first = Time::kZeroUnix;
  const int64_t last = 253402300799;  // 9999-12-31T23:59:59Z
  for (int round = 0; round < 20000; ++round) {
    const int64_t sec = round % 100 == 0 ? last + static_cast<int64_t>(rng() % 1000000000)
                                         : first + static_cast<int64_t>(rng() % (last - first));
    const int64_t nsec = round % 3 == 0   ? 0
                         : round % 3 == 1 ? (rng() % 1000) * 1000000
                                          : rng() % 1000000000;
    const int32_t offset = round % 4 == 0    ? 0
                           : round % 20 == 1 ? static_cast<int32_t>(rng() % 100000) - 50000
                                             : (static_cast<int32_t>(rng() % 2879) - 1439) * 60;
    const Time t = FromUnix(sec, nsec, offset);
    const std::string text = FormatRfc3339(t);
    SCOPED_TRACE(text);
    std::string appended = "at ";
    AppendRfc3339(appended, t);
    EXPECT_EQ(appended, "at " + text);
    if (t.IsZero()) continue;
    // The fields as the written offset (whole minutes) gives them.
    Time shown = t;
    shown.offset = t.offset - t.offset % 60;
    const CivilTime c = shown.Civil();
    std::string want = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                   c.hour, c.minute, c.second);
    if (t.nsec != 0) {
      std::string frac = fmt::format("{:09}", t.nsec);
      want += "." + frac.substr(0, frac.find_last_not_of('0') + 1);
    }
    const int32_t minutes = shown.offset / 60;
    want += minutes == 0 ? std::string("Z")
                         : fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+',
                                       std::abs(minutes) / 60, std::abs(minutes) % 60);
    EXPECT_EQ(text, want);
    if (c.year >= 1 && c.year <= 9999) {
      Result<Time> back = ParseRfc3339(text);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_TRUE(back->SameInstant(t));
    }
  }
}

TEST(Rfc3339, CivilFieldsAreInTheTimesOwnZone) {
  Result<Time> t = ParseRfc3339("2024-10-21T16:21:39-07:00");
  ASSERT_TRUE(t.ok());
  const CivilTime c = t->Civil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 10);
  EXPECT_EQ(c.day, 21);
  EXPECT_EQ(c.hour, 16);
  EXPECT_EQ(c.minute, 21);
  EXPECT_EQ(c.second, 39);
  EXPECT_EQ(t->ToUTC().Civil().hour, 23);
  EXPECT_EQ(FormatRfc3339(t->ToUTC()), "2024-10-21T23:21:39Z");
}

// Walks day by day through whole 400-year cycles (the period of the
// Gregorian calendar) at the start of the range, around the Unix epoch and at
// the end of the range, checking that the date advances one day at a time
// with the leap rules and that FromCivil inverts Civil. A slip anywhere in
// the era arithmetic breaks the walk.
TEST(Rfc3339, CalendarAdvancesOneDayAtATime) {
  const int64_t spans[][2] = {{1, 801}, {1600, 2401}, {9599, 9999}};
  for (const auto& span : spans) {
    CivilTime prev = FromCivil({span[0], 1, 1, 1, 2, 3}).Civil();
    ASSERT_EQ(prev.year, span[0]);
    const int64_t last = DaysFromCivil(span[1], 12, 31);
    for (int64_t days = DaysFromCivil(span[0], 1, 1) + 1; days <= last; ++days) {
      const Time t = FromUnix(days * 86400 + 3723);  // 01:02:03 each day
      const CivilTime c = t.Civil();
      const bool leap = prev.year % 4 == 0 && (prev.year % 100 != 0 || prev.year % 400 == 0);
      const int month_len[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      CivilTime want = prev;
      if (prev.day < month_len[prev.month - 1]) {
        want.day++;
      } else if (prev.month < 12) {
        want = {prev.year, prev.month + 1, 1, 1, 2, 3};
      } else {
        want = {prev.year + 1, 1, 1, 1, 2, 3};
      }
      // Plain comparisons: a gtest assertion per day would dominate the run time.
      if (c.year != want.year || c.month != want.month || c.day != want.day || c.hour != 1 ||
          c.minute != 2 || c.second != 3 || !(FromCivil(c) == t)) {
        FAIL() << "day " << days << " reads " << FormatRfc3339(t) << " after " << prev.year << "-"
               << prev.month << "-" << prev.day;
      }
      prev = c;
    }
    EXPECT_EQ(prev.year, span[1]);
  }
}

TEST(Rfc3339, AgreesWithTheCLibraryOnSampleDates) {
  const CivilTime samples[] = {{1, 1, 1, 0, 0, 0},         {1582, 10, 15, 12, 0, 0},
                               {1969, 12, 31, 23, 59, 59}, {1970, 1, 1, 0, 0, 0},
                               {2038, 1, 19, 3, 14, 8},    {2400, 2, 29, 6, 7, 8},
                               {9999, 12, 31, 23, 59, 59}};
  for (const CivilTime& c : samples) {
    struct tm tm {};
    tm.tm_year = static_cast<int>(c.year - 1900);
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    EXPECT_EQ(FromCivil(c).unix_sec, timegm(&tm)) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(Rfc3339, FromCivilCarriesOverflowingFields) {
  EXPECT_EQ(FromCivil({2024, 12, 31, 24, 0, 0}), FromCivil({2025, 1, 1, 0, 0, 0}));
  EXPECT_EQ(FromCivil({2024, 13, 1, 0, 0, 0}), FromCivil({2025, 1, 1, 0, 0, 0}));
  EXPECT_EQ(FromCivil({2024, 3, 0, 0, 0, 0}), FromCivil({2024, 2, 29, 0, 0, 0}));
  // Civil fields are read in the given zone.
  EXPECT_EQ(FromCivil({2024, 10, 21, 16, 21, 39}, 0, -25200), FromUnix(1729552899, 0, -25200));
}

TEST(Rfc3339, FromUnixNormalisesNanoseconds) {
  EXPECT_EQ(FromUnix(10, 1500000000), (Time{11, 500000000, 0}));
  EXPECT_EQ(FromUnix(10, -1), (Time{9, 999999999, 0}));
  EXPECT_TRUE(FromUnix(10, -1).Before(FromUnix(10)));
  EXPECT_TRUE(FromUnix(10, 0, 3600).SameInstant(FromUnix(10, 0, -3600)));
  EXPECT_NE(FromUnix(10, 0, 3600), FromUnix(10, 0, -3600));
}

// A fixed zone without daylight saving, set through TZ for this test only.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    setenv("TZ", "XST+7", 1);  // seven hours west of UTC
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LocalZoneTest, NowAndToLocalUseTheLocalOffset) {
  const Time now = Now();
  EXPECT_EQ(now.offset, -25200);
  const int64_t wall = time(nullptr);
  EXPECT_LE(std::abs(now.unix_sec - wall), 2);

  Result<Time> t = ParseRfc3339("2024-10-21T23:21:39.25Z");
  ASSERT_TRUE(t.ok());
  const Time local = t->ToLocal();
  EXPECT_TRUE(local.SameInstant(*t));
  EXPECT_EQ(FormatRfc3339(local), "2024-10-21T16:21:39.25-07:00");
}

}  // namespace
}  // namespace velk
