// Points in time that keep their zone offset, read and written as RFC 3339
// text ("2024-10-21T16:21:39-07:00", "2024-10-21T23:21:39.5Z").
//
// A Time is an instant (seconds since the Unix epoch plus nanoseconds) and the
// zone offset it was read or made in. The offset never changes the instant; it
// only decides the civil fields and how the time is written, so a time read as
// 2024-10-21T16:21:39-07:00 is written back exactly so. The default value is
// the zero time 0001-01-01T00:00:00Z, which the system uses for "never".
// Years 1 through 9999 are supported (the range of the text form).
//
// Thread rules: plain values and pure functions; Now() and ToLocal() read the
// process's time zone, which nothing in this system changes after start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velk {

// Civil date and time of day in some zone.
struct CivilTime {
  int64_t year = 1;
  int month = 1;   // 1-12
  int day = 1;     // 1-31
  int hour = 0;    // 0-23
  int minute = 0;  // 0-59
  int second = 0;  // 0-59
};

struct Time {
  // Seconds since 1970-01-01T00:00:00Z of the zero time 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t unix_sec = kZeroUnix;  // the instant, whole seconds since the Unix epoch
  int32_t nsec = 0;              // 0..999999999, added to unix_sec
  int32_t offset = 0;            // zone offset in seconds east of UTC (-07:00 is -25200)

  // True for the instant 0001-01-01T00:00:00Z, whatever the offset.
  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }

  // The date and time of day in this time's own zone.
  CivilTime Civil() const;
  int64_t Year() const { return Civil().year; }

  // The same instant in the process's local zone (for display).
  Time ToLocal() const;
  // The same instant with offset 0.
  Time ToUTC() const { return Time{unix_sec, nsec, 0}; }

  // Orders by instant only; two times in different zones can be SameInstant.
  bool Before(const Time& other) const {
    return unix_sec != other.unix_sec ? unix_sec < other.unix_sec : nsec < other.nsec;
  }
  bool SameInstant(const Time& other) const {
    return unix_sec == other.unix_sec && nsec == other.nsec;
  }

  // Equal instant and equal offset: what a text round trip preserves.
  friend bool operator==(const Time&, const Time&) = default;
};

// A time from its parts. `nsec` may lie outside 0..999999999; the surplus
// moves into the seconds.
Time FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset = 0);

// The current wall-clock time, in the local zone's offset.
Time Now();

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)": a fraction of 1 to
// 9 digits; 't' and 'z' may be lower case. Every field is range-checked
// (day against its month, leap years included). On failure the error has kind
// EINVAL and reads `parsing time "<text>": <what is wrong>`.
Result<Time> ParseRfc3339(std::string_view text);

// Writes the time in its own zone with the fraction to the nanosecond,
// trailing zeros dropped and no point when no digit is left; offset 0 is
// written "Z". The zero time is always "0001-01-01T00:00:00Z". An offset with
// leftover seconds (old local mean times) is written to the whole minute
// toward zero, and the civil fields follow that written offset, so the text
// still names the same instant.
std::string FormatRfc3339(const Time& t);
// FormatRfc3339, appended to `out`.
void AppendRfc3339(std::string& out, const Time& t);

// As FormatRfc3339 without the fraction ("2024-10-21T16:21:39-07:00").
std::string FormatRfc3339Seconds(const Time& t);

// The time whose civil fields in the zone `offset` are `civil`. Fields out of
// range carry over (hour 24 is the next day's 00), as calendar arithmetic
// wants.
Time FromCivil(const CivilTime& civil, int32_t nsec = 0, int32_t offset = 0);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, any day).
int64_t DaysFromCivil(int64_t year, int month, int day);

}  // namespace velk
