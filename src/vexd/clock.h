// The daemon's view of time for its long waits (the booking loop's ticks,
// the monitor's polls and retry pauses, the daily market-data task's sleep
// until the next morning), so tests can drive them without waiting.
// Production code uses RealClock(); a test passes its own Clock.
//
// Thread rules: RealClock() is shared and safe for concurrent use; a test
// clock states its own rules.
#pragma once

#include <chrono>
#include <stop_token>

namespace velk::vexd {

// A point in the machine's calendar time, for waits set by the time of day.
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // The calendar time now; the machine may set it back or forward at any
  // moment, so waits are measured on Now() and only aimed by this.
  virtual WallTime WallNow() = 0;
  // Waits until `deadline` or until `stop` is requested; false when stopped.
  virtual bool WaitUntil(TimePoint deadline, std::stop_token stop) = 0;
};

// The real clock: steady time, waits woken by the stop token.
Clock& RealClock();

// Sleeps for `d` on `clock`; false when `stop` trips first, so a task of a
// daemon that is shutting down starts no new work.
bool SleepUnlessStopped(Clock& clock, std::chrono::nanoseconds d, const std::stop_token& stop);

// Sleeps on `clock` until its calendar time reaches `t`, in steps of a
// minute at most, so that a change of the machine's clock (or a suspend) is
// noticed within a minute; false when `stop` has tripped, even once `t` has
// come, so a stopped task starts no new work.
bool SleepUntilWallTime(Clock& clock, WallTime t, const std::stop_token& stop);

}  // namespace velk::vexd
