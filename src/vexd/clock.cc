/*
 * Provides the production Clock, one process-wide SteadyClock on std::chrono's steady and system
 * clocks, and two sleep helpers that work on any Clock through its Now, WallNow and WaitUntil.
 */
#include "vexd/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace velk::vexd {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }
  bool WaitUntil(TimePoint deadline, std::stop_token stop) override {
    // A fresh mutex and condition variable per call are enough: nothing ever notifies them, and
    // only the stop token's callback or the deadline ends the wait.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The wait ends at the deadline or on a stop request; only the token
    // tells which, since the predicate never holds.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& RealClock() {
  // A function-local static is built once, and its first use from several threads is ordered by
  // the language.
  static SteadyClock clock;
  return clock;
}

bool SleepUnlessStopped(Clock& clock, std::chrono::nanoseconds d, const std::stop_token& stop) {
  auto deadline = clock.Now() + std::chrono::duration_cast<Clock::TimePoint::duration>(d);
  return clock.WaitUntil(deadline, stop);
}

bool SleepUntilWallTime(Clock& clock, WallTime t, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    auto left = t - clock.WallNow();
    if (left <= WallTime::duration::zero()) return true;
    // With t 150 s away and a steady wall clock, the loop sleeps 60 s, 60 s and 30 s, then finds
    // no time left and returns true. A wall clock set forward past t ends the loop at the next
    // check.
    auto step = std::min<std::chrono::nanoseconds>(left, std::chrono::minutes(1));
    if (!SleepUnlessStopped(clock, step, stop)) return false;
  }
}

}  // namespace velk::vexd
