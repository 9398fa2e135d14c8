#include "vkc/dates.h"

#include <fmt/format.h>

namespace velk::vkc {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* monthName(const std::tm& t) {
  return t.tm_mon >= 0 && t.tm_mon < 12 ? kMonths[t.tm_mon] : "???";
}

// "03:07pm": the hour on a 12-hour clock, where midnight and noon are 12.
std::string clock12(const std::tm& t) {
  int hour = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  return fmt::format("{:02}:{:02}{}", hour, t.tm_min, t.tm_hour < 12 ? "am" : "pm");
}

}  // namespace

std::string statusViewDate(const std::tm& t) {
  return fmt::format("{} {:02}, {:04} {}", monthName(t), t.tm_mday, t.tm_year + 1900, clock12(t));
}

std::string listingDate(const std::tm& t) {
  return fmt::format("{} {}, {:04} {}", monthName(t), t.tm_mday, t.tm_year + 1900, clock12(t));
}

std::string isoDateTime(const std::tm& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace velk::vkc
