/*
 * Checks the three date formatters against fixed civil times: the status-view form with a
 * zero-padded day and a 12-hour clock, the listing form with an unpadded day, and the ISO form
 * with a zero-padded 24-hour clock.
 */
#include "vkc/dates.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::vkc {
namespace {

// Seconds default to zero because only the ISO form prints them.
CivilTime civil(int year, int month, int day, int hour, int minute, int second = 0) {
  return CivilTime{year, month, day, hour, minute, second};
}

// Midnight maps to 12am and the noon hour to 12pm, and 15:07 becomes 03:07pm, with the hour padded
// in both forms.
TEST(Dates, StatusViewAndListingForms) {
  struct Case {
    CivilTime t;
    std::string status, listing;
  } const cases[] = {
      {civil(2024, 10, 5, 15, 7), "Oct 05, 2024 03:07pm", "Oct 5, 2024 03:07pm"},
      {civil(2024, 1, 1, 0, 0), "Jan 01, 2024 12:00am", "Jan 1, 2024 12:00am"},
      {civil(2024, 12, 31, 12, 59), "Dec 31, 2024 12:59pm", "Dec 31, 2024 12:59pm"},
      {civil(2025, 6, 15, 11, 30), "Jun 15, 2025 11:30am", "Jun 15, 2025 11:30am"},
      {civil(2024, 2, 29, 23, 1), "Feb 29, 2024 11:01pm", "Feb 29, 2024 11:01pm"},
      {civil(1, 1, 1, 0, 0), "Jan 01, 0001 12:00am", "Jan 1, 0001 12:00am"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusViewDate(c.t), c.status);
    // The status form has a fixed width of 20 characters, as in "Jan 01, 0001 12:00am".
    EXPECT_EQ(statusViewDate(c.t).size(), 20u);
    EXPECT_EQ(listingDate(c.t), c.listing);
  }
}

TEST(Dates, IsoDateTimeIsZeroPadded24Hour) {
  EXPECT_EQ(isoDateTime(civil(2024, 10, 21, 16, 21, 40)), "2024-10-21 16:21:40");
  EXPECT_EQ(isoDateTime(civil(2024, 3, 4, 5, 6, 7)), "2024-03-04 05:06:07");
}

}  // namespace
}  // namespace velk::vkc
