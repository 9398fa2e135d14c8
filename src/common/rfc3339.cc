/*
 * Converts between Time values and RFC 3339 text, and between instants and proleptic Gregorian
 * civil fields. Every conversion goes through a day count since 1970-01-01 (DaysFromCivil and
 * CivilFromDays) plus the seconds of the day, and FloorDiv keeps times before 1970 on the right
 * day. Parsing tries ParseFixedForm on the two fixed-width forms first and only then the general
 * Reader, which also words every error. Formatting tries FormatFixed and falls back to fmt only
 * for years or offsets that do not fit its fixed digit slots. The zero time is matched and written
 * as literal text on both sides, so it round-trips as one string.
 */
#include "common/rfc3339.h"

#include <fmt/format.h>
#include <time.h>

namespace velk {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// Division rounding toward negative infinity, where C++ truncates toward zero: FloorDiv(-7, 2) is
// -3 - 1 = -4, so instants before the epoch land on the earlier day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1-12 for the table index; both parsers check the month range before calling
// this.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Inverse of DaysFromCivil (the same era arithmetic, run backwards).
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  // Shifts the count so that day 0 is 0000-03-01, which puts the leap day at the end of each
  // computed year; 146097 is the number of days in a 400-year Gregorian cycle. Worked: days 0
  // gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1970-01-01.
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t doe = days - era * 146097;                                    // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;  // [0, 11], March first
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so mp 10 and 11 are January and February of the following civil
  // year, which the year computation adds back with (month <= 2).
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

// The offset as written: whole minutes, truncated toward zero.
int32_t WrittenOffset(const Time& t) { return t.offset - t.offset % 60; }

// The zero time, as every peer writes it.
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Writes `value` (0 or more) as exactly `width` digits at `at`.
void PutDigits(char* at, int64_t value, int width) {
  // Fills from the right, so a value with more digits than `width` keeps only its low digits;
  // callers range-check first.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Format for years 1-9999 and offsets below 100 hours, all that RFC 3339
// text can hold, appended to `out`: the digits put in place by hand, as
// lists print thousands. False, and nothing written, for anything else.
bool FormatFixed(const Time& t, bool with_fraction, std::string& out) {
  // Civil fields are computed with the written offset, not the stored one, so the digits and the
  // offset text together name the stored instant.
  Time shown = t;
  shown.offset = WrittenOffset(t);
  const int32_t minutes = shown.offset / 60;
  const int32_t abs_minutes = minutes < 0 ? -minutes : minutes;
  const CivilTime c = shown.Civil();
  // These checks match the fixed slots: four year digits, two offset-hour digits and nine fraction
  // digits.
  if (c.year < 1 || c.year > 9999 || abs_minutes / 60 > 99 || t.nsec < 0 || t.nsec > 999999999)
    return false;
  // Room for 19 date-time characters, up to 10 for the point and fraction, 6 for the offset, and
  // the terminating null.
  char text[36] = "0000-00-00T00:00:00";
  PutDigits(text, c.year, 4);
  PutDigits(text + 5, c.month, 2);
  PutDigits(text + 8, c.day, 2);
  PutDigits(text + 11, c.hour, 2);
  PutDigits(text + 14, c.minute, 2);
  PutDigits(text + 17, c.second, 2);
  size_t size = 19;
  // Trimming stops before the point because nsec is nonzero: 500000000 becomes ".5".
  if (with_fraction && t.nsec != 0) {
    text[size++] = '.';
    PutDigits(text + size, t.nsec, 9);
    size += 9;
    while (text[size - 1] == '0') --size;
  }
  if (shown.offset == 0) {
    text[size++] = 'Z';
  } else {
    // The sign comes from the written minutes; an offset under one minute truncates to 0 and has
    // already taken the 'Z' branch.
    text[size++] = minutes < 0 ? '-' : '+';
    PutDigits(text + size, abs_minutes / 60, 2);
    text[size + 2] = ':';
    PutDigits(text + size + 3, abs_minutes % 60, 2);
    size += 5;
  }
  out.append(text, size);
  return true;
}

std::string Format(const Time& t, bool with_fraction) {
  // The zero instant is written as fixed text whatever its offset, so it reads back through
  // ParseFixedForm's literal match.
  if (t.IsZero()) return std::string(kZeroText);
  if (std::string out; FormatFixed(t, with_fraction, out)) return out;
  // Reached only for years outside 1-9999, offsets of 100 hours or more, or nsec outside
  // 0..999999999; fmt widths are minimums, so such fields print in full.
  Time shown = t;
  shown.offset = WrittenOffset(t);
  const CivilTime c = shown.Civil();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (with_fraction && t.nsec != 0) {
    std::string frac = fmt::format("{:09}", t.nsec);
    // find_last_not_of always finds a digit here because nsec is nonzero.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (shown.offset == 0) {
    out += 'Z';
  } else {
    const int32_t minutes = shown.offset / 60;
    const int32_t abs_minutes = minutes < 0 ? -minutes : minutes;
    out +=
        fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
  }
  return out;
}

// A cursor over the text being parsed; every read checks the length, so no
// input can run past the end.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

  // Exactly `width` decimal digits.
  bool Digits(int width, int& value) {
    // The length is checked before the loop, so it never reads past the end; on failure pos_ does
    // not move, although `value` may be partly written.
    if (text_.size() - pos_ < static_cast<size_t>(width)) return false;
    value = 0;
    for (int i = 0; i < width; ++i) {
      const char ch = text_[pos_ + i];
      if (ch < '0' || ch > '9') return false;
      value = value * 10 + (ch - '0');
    }
    pos_ += width;
    return true;
  }
  // One of the characters in `set`.
  bool Char(std::string_view set) {
    if (AtEnd()) return false;
    // Sets are one or two characters; a loop beats a library search here.
    for (const char c : set) {
      if (text_[pos_] == c) {
        ++pos_;
        return true;
      }
    }
    return false;
  }
  // No end check: callers call this only after Peek returned a digit, and Peek returns '\0' at the
  // end.
  char Take() { return text_[pos_++]; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The two forms this system and its peers write, "YYYY-MM-DDTHH:MM:SSZ"
// and "YYYY-MM-DDTHH:MM:SS+hh:mm" (or -hh:mm), read at their fixed places:
// false for any other text or any field out of range, which the general
// reader then reads or words the error for. The zero time comes first: the
// peers write it for every time that is not set.
bool ParseFixedForm(std::string_view text, Time& out) {
  if (text == kZeroText) {
    out = Time{};
    return true;
  }
  // Only 20 characters (ending in Z) or 25 (ending in ±hh:mm) fit a fixed form; any text with a
  // fraction goes to the general reader.
  if (text.size() != 20 && text.size() != 25) return false;
  const char* t = text.data();
  // Unsigned subtraction makes any non-digit byte wrap to a large value, so one comparison with 9
  // rejects it.
  auto digits2 = [t](size_t at, int& value) {
    const unsigned hi = static_cast<unsigned char>(t[at]) - '0';
    const unsigned lo = static_cast<unsigned char>(t[at + 1]) - '0';
    value = static_cast<int>(hi * 10 + lo);
    return hi <= 9 && lo <= 9;
  };
  int century, year2, month, day, hour, minute, second;
  if (!digits2(0, century) || !digits2(2, year2) || t[4] != '-' || !digits2(5, month) ||
      t[7] != '-' || !digits2(8, day) || (t[10] != 'T' && t[10] != 't') || !digits2(11, hour) ||
      t[13] != ':' || !digits2(14, minute) || t[16] != ':' || !digits2(17, second))
    return false;
  int32_t offset = 0;
  if (text.size() == 20) {
    if (t[19] != 'Z' && t[19] != 'z') return false;
  } else {
    int off_hour, off_minute;
    if ((t[19] != '+' && t[19] != '-') || !digits2(20, off_hour) || t[22] != ':' ||
        !digits2(23, off_minute) || off_hour > 23 || off_minute > 59)
      return false;
    offset = (off_hour * 3600 + off_minute * 60) * (t[19] == '-' ? -1 : 1);
  }
  const int year = century * 100 + year2;
  // The month is checked before DaysInMonth in the same condition, so the table index stays in
  // range.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59)
    return false;
  const int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The text names local time, so the instant is local minus offset: 16:21:39-07:00 gives local +
  // 25200, which is 23:21:39 UTC.
  out = Time{local - offset, 0, offset};
  return true;
}

}  // namespace

int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Counts years from March, so February's leap day falls at the end of a year;
  // DaysFromCivil(1970, 1, 1) comes to 0, and earlier dates are negative.
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;  // [0, 399]
  // Day of the year counted from March 1: for January it is (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
  return era * 146097 + doe - 719468;
}

CivilTime Time::Civil() const {
  const int64_t local = unix_sec + offset;
  // FloorDiv keeps secs in 0..86399 before the epoch: unix_sec -1 at offset 0 gives days -1 and
  // secs 86399, which is 1969-12-31T23:59:59.
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  CivilTime c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

Time Time::ToLocal() const {
  const time_t sec = static_cast<time_t>(unix_sec);
  struct tm tm {};
  // Without zone data for the instant, UTC is the honest fallback.
  if (localtime_r(&sec, &tm) == nullptr) return ToUTC();
  // tm_gmtoff is the offset in force at that instant, so summer and winter times each get their
  // own offset.
  return Time{unix_sec, nsec, static_cast<int32_t>(tm.tm_gmtoff)};
}

Time FromUnix(int64_t sec, int64_t nsec, int32_t offset) {
  // Worked: nsec -1 moves one second out, leaving sec - 1 and nsec 999999999.
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  return Time{sec, static_cast<int32_t>(nsec), offset};
}

Time FromCivil(const CivilTime& civil, int32_t nsec, int32_t offset) {
  // Months carry into years before the day count: month 13 becomes January of the next year and
  // month 0 December of the year before; days and hours then carry through plain addition.
  const int64_t month0 = civil.month - 1;
  const int64_t year = civil.year + FloorDiv(month0, 12);
  const int month = static_cast<int>(month0 - FloorDiv(month0, 12) * 12) + 1;
  const int64_t days = DaysFromCivil(year, month, 1) + civil.day - 1;
  const int64_t local = days * kSecondsPerDay + int64_t{civil.hour} * 3600 +
                        int64_t{civil.minute} * 60 + civil.second;
  // nsec goes through FromUnix so that an out-of-range value also carries into the seconds.
  return FromUnix(local - offset, nsec, offset);
}

Time Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The instant is read in UTC and only then given the local offset.
  return FromUnix(ts.tv_sec, ts.tv_nsec).ToLocal();
}

Result<Time> ParseRfc3339(std::string_view text) {
  // The fast path returns only on success; any other text, including a valid one with a fraction,
  // is read again below, so every failure gets its worded message.
  if (Time fixed; ParseFixedForm(text, fixed)) return fixed;
  auto fail = [&](std::string_view what) -> Error {
    return Error(EINVAL, fmt::format("parsing time \"{}\": {}", text, what));
  };
  Reader r(text);
  int year, month, day, hour, minute, second;
  if (!r.Digits(4, year) || !r.Char("-") || !r.Digits(2, month) || !r.Char("-") ||
      !r.Digits(2, day)) {
    return fail("want a date of the form YYYY-MM-DD");
  }
  if (!r.Char("Tt")) return fail("want 'T' between date and time");
  if (!r.Digits(2, hour) || !r.Char(":") || !r.Digits(2, minute) || !r.Char(":") ||
      !r.Digits(2, second)) {
    return fail("want a time of day of the form hh:mm:ss");
  }
  int64_t nsec = 0;
  // Digits accumulate and are then scaled to nanoseconds: ".5" reads 5, which is multiplied by 10
  // eight times to give 500000000.
  if (r.Char(".")) {
    int digits = 0;
    while (r.Peek() >= '0' && r.Peek() <= '9') {
      if (++digits > 9) return fail("fraction longer than 9 digits");
      nsec = nsec * 10 + (r.Take() - '0');
    }
    if (digits == 0) return fail("want digits after the decimal point");
    for (int i = digits; i < 9; ++i) nsec *= 10;
  }
  int32_t offset = 0;
  if (!r.Char("Zz")) {
    if (r.AtEnd()) return fail("missing zone offset (Z or +hh:mm)");
    // The sign is peeked before Char consumes it.
    const char sign = r.Peek();
    int off_hour, off_minute;
    if (!r.Char("+-") || !r.Digits(2, off_hour) || !r.Char(":") || !r.Digits(2, off_minute)) {
      return fail("want a zone offset of the form Z, +hh:mm or -hh:mm");
    }
    if (off_hour > 23) return fail("zone offset hour out of range");
    if (off_minute > 59) return fail("zone offset minute out of range");
    offset = (off_hour * 3600 + off_minute * 60) * (sign == '-' ? -1 : 1);
  }
  // The syntax is checked in full before any range, so malformed text is reported as malformed
  // even when its fields are also out of range.
  if (!r.AtEnd()) return fail("extra text after the zone offset");
  if (year < 1) return fail("year out of range");
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  return FromCivil(CivilTime{year, month, day, hour, minute, second}, static_cast<int32_t>(nsec),
                   offset);
}

std::string FormatRfc3339(const Time& t) { return Format(t, true); }

// Appends in place in the common case; FormatFixed writes nothing when it fails, so the fallback
// never duplicates text.
void AppendRfc3339(std::string& out, const Time& t) {
  if (t.IsZero()) {
    out += kZeroText;
  } else if (!FormatFixed(t, true, out)) {
    out += Format(t, true);
  }
}

std::string FormatRfc3339Seconds(const Time& t) { return Format(t, false); }

}  // namespace velk
