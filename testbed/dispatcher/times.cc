/*
 * Formats and checks RFC 3339 timestamps. FormatRfc3339 renders a Unix time shifted by a UTC
 * offset through gmtime_r. FormatRfc3339Local takes that offset from localtime_r, and LocalNow
 * applies it to the current time. IsRfc3339 checks the text's shape field by field, then the
 * ranges, including month lengths in leap years.
 */
#include "dispatcher/times.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace velk::standin {

std::string FormatRfc3339(int64_t unix_seconds, int nanos, int offset_seconds) {
  // The offset is cut to whole minutes toward zero: 3630 s becomes 3600 (+01:00) and -3630 becomes
  // -3600 (-01:00).
  offset_seconds -= offset_seconds % 60;
  // Adding the offset before gmtime_r yields the wall-clock fields of that zone.
  time_t shifted = static_cast<time_t>(unix_seconds + offset_seconds);
  struct tm tm {};
  gmtime_r(&shifted, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    // Nanoseconds are padded to nine digits with trailing zeros dropped: 500000000 gives ".5" and
    // 1500 gives ".0000015"; zero gives no fraction.
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    // For example, -19800 s gives -330 minutes, printed as -05:30.
    int minutes = offset_seconds / 60;
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

std::string FormatRfc3339Local(std::chrono::system_clock::time_point when) {
  auto since_epoch = when.time_since_epoch();
  // floor rather than truncation keeps the nanosecond remainder non-negative for times before the
  // epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  int nanos = static_cast<int>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
  time_t t = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&t, &local);
  // tm_gmtoff is the local zone's offset east of UTC at that instant, daylight saving included.
  return FormatRfc3339(secs.count(), nanos, static_cast<int>(local.tm_gmtoff));
}

std::string LocalNow() { return FormatRfc3339Local(std::chrono::system_clock::now()); }

namespace {

// Reads `n` digits at `pos` into `out`; false when any is missing.
bool Digits(std::string_view text, size_t pos, size_t n, int* out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

// Every fourth year is a leap year, except century years not divisible by 400.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

bool IsRfc3339(std::string_view t) {
  int year, month, day, hour, minute, second;
  // The four-digit year's own bounds check covers text shorter than 4; the size check then guards
  // t[4] and the other fixed-position characters before they are read.
  if (!Digits(t, 0, 4, &year) || t.size() < 19 || t[4] != '-' || !Digits(t, 5, 2, &month) ||
      t[7] != '-' || !Digits(t, 8, 2, &day) || t[10] != 'T' || !Digits(t, 11, 2, &hour) ||
      t[13] != ':' || !Digits(t, 14, 2, &minute) || t[16] != ':' || !Digits(t, 17, 2, &second)) {
    return false;
  }
  // A second of 60 is accepted for a leap second, and day 29 of month 2 only in leap years.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    size_t start = ++pos;
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) ++pos;
    // A fraction needs 1 to 9 digits after the dot.
    if (pos == start || pos - start > 9) return false;
  }
  // Nothing may follow Z; otherwise exactly six characters, "+hh:mm" or "-hh:mm", must end the
  // text.
  if (pos < t.size() && t[pos] == 'Z') return pos + 1 == t.size();
  int oh, om;
  if (pos + 6 != t.size() || (t[pos] != '+' && t[pos] != '-') || !Digits(t, pos + 1, 2, &oh) ||
      t[pos + 3] != ':' || !Digits(t, pos + 4, 2, &om)) {
    return false;
  }
  // Offsets are limited to 23 hours and 59 minutes.
  return oh <= 23 && om <= 59;
}

}  // namespace velk::standin
