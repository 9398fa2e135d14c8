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

}  // namespace
}  // namespace velk::vexd
