#include "vexd/booking_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/http_client.h"
#include "fake_clock.h"
#include "vexd/settings.h"
#include "vexd/state.h"
#include "vexd_test_support.h"

namespace velk::vexd {
namespace {

using std::chrono::seconds;

using testing::FakeClock;
using testing::LogCapture;

struct LoopRun {
  std::vector<long> attempt_times;  // seconds since start, one per attempt
  int successes = 0;
};

// Runs the loop until `max_attempts` attempts (or `max_ticks` wake-ups when
// nothing is available); `duration(i)` is how long attempt i takes.
LoopRun RunLoop(
    int max_attempts, std::function<seconds(int)> duration,
    std::function<bool(int)> available = [](int) { return true; },
    std::function<Error(int)> outcome = [](int) { return Error(); }, int max_ticks = 50) {
  FakeClock clock;
  std::stop_source stop;
  LoopRun run;
  int ticks = 0;
  LoopHooks hooks;
  hooks.available = [&] {
    if (++ticks >= max_ticks) stop.request_stop();
    return available(ticks);
  };
  hooks.attempt = [&] {
    int i = static_cast<int>(run.attempt_times.size());
    run.attempt_times.push_back(
        std::chrono::duration_cast<seconds>(clock.now.time_since_epoch()).count());
    clock.now += duration(i);
    if (i + 1 >= max_attempts) stop.request_stop();
    return outcome(i);
  };
  hooks.succeeded = [&] { ++run.successes; };
  runBookingLoop(stop.get_token(), clock, seconds(60), hooks);
  return run;
}

TEST(BookingLoop, FirstTickComesOnePeriodAfterStart) {
  LoopRun run = RunLoop(3, [](int) { return seconds(1); });
  EXPECT_EQ(run.attempt_times, (std::vector<long>{60, 120, 180}));
}

TEST(BookingSplay, StartUpWaitsBelowTheSettingAndLogsIt) {
  struct Case {
    int64_t splay_seconds;
    bool stopped;
    bool expect_go_on;
    bool expect_wait;
  };
  for (const Case& c : {Case{0, false, true, false}, Case{-3, false, true, false},
                        Case{60, false, true, true}, Case{60, true, false, false}}) {
    SCOPED_TRACE(c.splay_seconds);
    LogCapture log;
    DaemonSettings settings;
    settings.cfg.BookingSplaySeconds = c.splay_seconds;
    DaemonState state;
    if (c.stopped) state.cancel.request_stop();
    FakeClock clock;
    EXPECT_EQ(WaitBookingSplay(settings, state, clock), c.expect_go_on);
    auto waited = clock.now.time_since_epoch();
    if (c.expect_wait) {
      // One wait, or several with signs of life between them, summing to
      // the drawn delay; the log names it.
      EXPECT_GT(waited, std::chrono::nanoseconds::zero());
      EXPECT_LT(waited, seconds(60));
      long ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
      EXPECT_TRUE(log.Has(fmt::format(
          "Recovery and booking start {} ms after start-up (BookingSplaySeconds 60)", ms)))
          << log.Text();
    } else {
      EXPECT_EQ(waited, std::chrono::nanoseconds::zero());
      if (c.splay_seconds <= 0) EXPECT_EQ(log.Text(), "");
    }
  }
}

TEST(BookingSplay, StaysBelowTheSettingAndSpreads) {
  EXPECT_EQ(BookingSplay(seconds(0)).count(), 0);
  EXPECT_EQ(BookingSplay(seconds(-5)).count(), 0);
  // 200 draws below 60 s: all in range, and not all in one second (the
  // chance of that for a uniform draw is 60^-199).
  std::set<long> whole_seconds;
  for (int i = 0; i < 200; ++i) {
    auto delay = BookingSplay(seconds(60));
    ASSERT_GE(delay.count(), 0);
    ASSERT_LT(delay, seconds(60));
    whole_seconds.insert(std::chrono::duration_cast<seconds>(delay).count());
  }
  EXPECT_GT(whole_seconds.size(), 30u);
}

TEST(BookingLoop, LongAttemptLeavesOneTickPendingAndDropsTheRest) {
  // The first attempt runs from 60 s to 210 s: ticks at 120 and 180 fell due,
  // one of them is served at once, the other dropped; then the grid resumes.
  LoopRun run = RunLoop(4, [](int i) { return i == 0 ? seconds(150) : seconds(1); });
  EXPECT_EQ(run.attempt_times, (std::vector<long>{60, 210, 240, 300}));
}

TEST(BookingLoop, UnavailableTicksSendNothing) {
  // Ticks 1 and 2 find no free slot; the third books.
  LoopRun run = RunLoop(
      1, [](int) { return seconds(1); }, [](int tick) { return tick >= 3; });
  EXPECT_EQ(run.attempt_times, (std::vector<long>{180}));
}

TEST(BookingLoop, OnlySuccessfulAttemptsCount) {
  LoopRun run = RunLoop(
      4, [](int) { return seconds(1); }, [](int) { return true; },
      [](int i) { return i % 2 == 0 ? Error(EIO, "dispatcher down") : Error(); });
  EXPECT_EQ(run.attempt_times.size(), 4u);
  EXPECT_EQ(run.successes, 2);
}

TEST(BookingLoop, StoppedBeforeTheFirstTickBooksNothing) {
  FakeClock clock;
  std::stop_source stop;
  stop.request_stop();
  int attempts = 0;
  LoopHooks hooks;
  hooks.available = [] { return true; };
  hooks.attempt = [&] {
    ++attempts;
    return Error();
  };
  runBookingLoop(stop.get_token(), clock, seconds(60), hooks);
  EXPECT_EQ(attempts, 0);
}

TEST(BookingLoop, SignsOfLifeBetweenTicksLeaveTheGridAlone) {
  // Every 25 s while waiting, and once after each tick; ticks stay at 60 and
  // 120 s. A stop during a wait ends it without another sign of life.
  FakeClock clock;
  std::stop_source stop;
  std::vector<long> attempts, alive;
  auto seconds_now = [&] {
    return std::chrono::duration_cast<seconds>(clock.now.time_since_epoch()).count();
  };
  LoopHooks hooks;
  hooks.available = [] { return true; };
  hooks.attempt = [&] {
    attempts.push_back(seconds_now());
    clock.now += seconds(1);
    return Error();
  };
  hooks.alive = [&] {
    alive.push_back(seconds_now());
    if (alive.size() == 7) stop.request_stop();
  };
  hooks.alive_every = seconds(25);
  runBookingLoop(stop.get_token(), clock, seconds(60), hooks);
  EXPECT_EQ(attempts, (std::vector<long>{60, 120}));
  EXPECT_EQ(alive, (std::vector<long>{25, 50, 61, 86, 111, 121, 146}));
}

TEST(BookingLoop, SignsOfLifeWhileNothingIsBooked) {
  // The loop gives them whether or not a tick books, so a paused daemon
  // still counts as alive.
  FakeClock clock;
  std::stop_source stop;
  int alive = 0;
  LoopHooks hooks;
  hooks.available = [] { return false; };
  hooks.attempt = [] { return Error(); };
  hooks.alive = [&] {
    if (++alive == 10) stop.request_stop();
  };
  hooks.alive_every = seconds(30);
  runBookingLoop(stop.get_token(), clock, seconds(60), hooks);
  EXPECT_EQ(alive, 10);
  // One during each wait (at 30 s) and one after each tick: five ticks.
  EXPECT_EQ(std::chrono::duration_cast<seconds>(clock.now.time_since_epoch()).count(), 300);
}

TEST(BookingLoop, TransfersOfAnAttemptGiveSignsOfLifeAndAStuckAttemptNone) {
  // The first attempt runs a transfer for 100 s whose progress callback
  // comes every 10 s: signs of life at most every 25 s through it. The
  // second is blocked for 100 s outside any transfer: none until it ends.
  FakeClock clock;
  std::stop_source stop;
  std::vector<long> alive;
  auto seconds_now = [&] {
    return std::chrono::duration_cast<seconds>(clock.now.time_since_epoch()).count();
  };
  int attempts = 0;
  LoopHooks hooks;
  hooks.available = [] { return true; };
  hooks.attempt = [&] {
    std::function<void()> beat = TransferHeartbeat::Current();
    if (attempts++ == 0) {
      EXPECT_TRUE(beat);
      for (int i = 0; i < 10; ++i) {
        clock.now += seconds(10);
        beat();
      }
    } else {
      clock.now += seconds(100);
      stop.request_stop();
    }
    return Error();
  };
  hooks.alive = [&] { alive.push_back(seconds_now()); };
  hooks.alive_every = seconds(25);
  runBookingLoop(stop.get_token(), clock, seconds(60), hooks);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(alive, (std::vector<long>{25, 50, 90, 120, 150, 160, 260}));
  EXPECT_FALSE(TransferHeartbeat::Current());
}

}  // namespace
}  // namespace velk::vexd
