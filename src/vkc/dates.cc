/*
 * Formats a broken-down time as the client's display dates, with month abbreviations and a 12-hour
 * clock shared by the two listing forms.
 */
#include "vkc/dates.h"

#include <fmt/format.h>

namespace velk::vkc {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* monthName(const CivilTime& t) {
  return t.month >= 1 && t.month <= 12 ? kMonths[t.month - 1] : "???";
}

// "03:07pm": the hour on a 12-hour clock, where midnight and noon are 12.
std::string clock12(const CivilTime& t) {
  // Hour 0 gives 12am, 12 gives 12pm and 15 gives 03pm.
  int hour = t.hour % 12 == 0 ? 12 : t.hour % 12;
  return fmt::format("{:02}:{:02}{}", hour, t.minute, t.hour < 12 ? "am" : "pm");
}

}  // namespace

std::string statusViewDate(const CivilTime& t) {
  return fmt::format("{} {:02}, {:04} {}", monthName(t), t.day, t.year, clock12(t));
}

std::string listingDate(const CivilTime& t) {
  return fmt::format("{} {}, {:04} {}", monthName(t), t.day, t.year, clock12(t));
}

std::string isoDateTime(const CivilTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

}  // namespace velk::vkc
