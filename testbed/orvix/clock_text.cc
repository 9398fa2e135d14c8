/*
 * Formats local wall-clock time and durations as text, with no shared state.
 */
#include "testbed/orvix/clock_text.h"

#include <fmt/format.h>

#include <ctime>

namespace velk::standin {

std::string Rfc3339Local(std::chrono::system_clock::time_point when) {
  time_t t = std::chrono::system_clock::to_time_t(when);
  struct tm local;
  localtime_r(&t, &local);
  char base[32];
  strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff counts seconds east of UTC: -25200 becomes "-07:00", and any leftover seconds below
  // a minute are dropped.
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(base) + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}{}{:02}:{:02}", base, sign, offset / 3600, offset % 3600 / 60);
}

std::string DurationText(std::chrono::seconds d) {
  long long s = d.count();
  // Smaller units are always written out: 3723 gives "1h2m3s" and 3600 gives "1h0m0s". Negative
  // counts fall through to plain seconds.
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace velk::standin
