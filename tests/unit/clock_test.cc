#include "vexd/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_clock.h"

namespace velk::vexd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RealClock, StopEndsTheWaitEarly) {
  std::stop_source stop;
  Clock& clock = RealClock();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
  });
  auto start = clock.Now();
  EXPECT_FALSE(clock.WaitUntil(start + seconds(30), stop.get_token()));
  EXPECT_LT(clock.Now() - start, seconds(10));
}

TEST(RealClock, DeadlineEndsTheWait) {
  std::stop_source stop;
  Clock& clock = RealClock();
  auto start = clock.Now();
  EXPECT_TRUE(clock.WaitUntil(start + milliseconds(20), stop.get_token()));
  EXPECT_GE(clock.Now() - start, milliseconds(20));
}

TEST(SleepUnlessStopped, WaitsItsLengthOnTheGivenClock) {
  testing::FakeClock clock;
  std::stop_source stop;
  EXPECT_TRUE(SleepUnlessStopped(clock, seconds(15), stop.get_token()));
  EXPECT_TRUE(SleepUnlessStopped(clock, std::chrono::minutes(30), stop.get_token()));
  EXPECT_EQ(clock.now.time_since_epoch(), seconds(15) + std::chrono::minutes(30));
  stop.request_stop();
  EXPECT_FALSE(SleepUnlessStopped(clock, seconds(15), stop.get_token()));
  EXPECT_EQ(clock.waits.size(), 2u);
}

// A wait for a time of day goes in steps of a minute at most, so a change
// of the machine's clock is seen within a minute: here the calendar jumps
// an hour ahead during the first step, and the wait ends at the next look.
TEST(SleepUntilWallTime, LooksAtTheCalendarAtLeastOnceAMinute) {
  struct JumpingClock final : Clock {
    TimePoint Now() override { return fake.Now(); }
    WallTime WallNow() override { return fake.WallNow(); }
    bool WaitUntil(TimePoint deadline, std::stop_token stop) override {
      bool woke = fake.WaitUntil(deadline, stop);
      if (fake.waits.size() == 1) fake.wall += std::chrono::hours(1);
      return woke;
    }
    testing::FakeClock fake;
  } clock;
  std::stop_source stop;
  EXPECT_TRUE(
      SleepUntilWallTime(clock, clock.fake.wall + std::chrono::minutes(90), stop.get_token()));
  ASSERT_EQ(clock.fake.waits.size(), 30u);  // 1 + 29 minutes: an hour of them skipped
  for (auto wait : clock.fake.waits) EXPECT_EQ(wait, std::chrono::minutes(1));
  EXPECT_EQ(clock.fake.wall.time_since_epoch(), std::chrono::minutes(90));

  // A stopped task starts no new work, even when the time has come.
  stop.request_stop();
  EXPECT_FALSE(SleepUntilWallTime(clock, clock.fake.wall, stop.get_token()));
  EXPECT_FALSE(SleepUntilWallTime(clock, clock.fake.wall + seconds(5), stop.get_token()));
}

}  // namespace
}  // namespace velk::vexd
