/*
 * Checks formatDuration's text for signed nanosecond counts, from zero through each unit up to
 * both int64 limits. It also checks spanNanoseconds, which takes the difference between two
 * seconds-plus-nanoseconds times and clamps it to the int64 range when the true span would
 * overflow.
 */
#include "vkc/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velk::vkc {
namespace {

constexpr int64_t kSec = 1'000'000'000;

// Below one second a single unit is used, with trailing zeros of the fraction dropped (1500 gives
// 1.5µs). From one minute up every smaller unit is printed, so 3600 s is 1h0m0s. The int64 minimum
// has a magnitude one beyond the maximum, ending in 808.
TEST(FormatDuration, WritesLargestUnitFirst) {
  struct Case {
    int64_t ns;
    std::string want;
  } const cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {1'000'000, "1ms"},
      {1'500'000, "1.5ms"},
      {999'999'999, "999.999999ms"},
      {kSec, "1s"},
      {kSec + 1, "1.000000001s"},
      {59 * kSec, "59s"},
      {60 * kSec, "1m0s"},
      {61 * kSec + 500'000'000, "1m1.5s"},
      {3600 * kSec, "1h0m0s"},
      {5400 * kSec, "1h30m0s"},
      {(26 * 3600 + 3 * 60 + 4) * kSec + 250'000'000, "26h3m4.25s"},
      {-1'500'000, "-1.5ms"},
      {-59 * kSec, "-59s"},
      {-5400 * kSec, "-1h30m0s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.ns), c.want) << c.ns;
}

TEST(SpanNanoseconds, SubtractsAndHoldsAtTheLimits) {
  // Traced as (1-0) s times 10^9 plus (500-0) ns; the next line borrows, giving 10^9 minus 800 for
  // (11-10) s and (100-900) ns.
  EXPECT_EQ(spanNanoseconds(0, 0, 1, 500), kSec + 500);
  EXPECT_EQ(spanNanoseconds(10, 900, 11, 100), kSec - 800);
  EXPECT_EQ(spanNanoseconds(11, 100, 10, 900), -(kSec - 800));
  // The zero time (0001-01-01) is far more than 292 years ago.
  const int64_t year_one = -62135596800;
  const int64_t year_2024 = 1729552899;
  // The span from year one to the second time exceeds about 292 years of nanoseconds, so it is
  // held at the int64 maximum, and reversed it is held at the minimum.
  EXPECT_EQ(spanNanoseconds(year_one, 0, year_2024, 0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(spanNanoseconds(year_2024, 0, year_one, 0), std::numeric_limits<int64_t>::min());
  // 93784 s is 26*3600 + 3*60 + 4; with the extra 250 ms this formats as 26h3m4.25s.
  EXPECT_EQ(formatDuration(spanNanoseconds(year_2024 - 93784, 0, year_2024, 250'000'000)),
            "26h3m4.25s");
}

}  // namespace
}  // namespace velk::vkc
