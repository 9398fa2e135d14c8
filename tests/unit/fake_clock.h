// Virtual time for tests of code that waits on a vexd::Clock: a wait jumps
// straight to its deadline (or fails at once when stopped) and is recorded;
// the calendar time moves on by as much.
// Not safe for concurrent use: drive it from one task.
#pragma once

#include <chrono>
#include <stop_token>
#include <vector>

#include "vexd/clock.h"

namespace velk::vexd::testing {

class FakeClock final : public Clock {
 public:
  TimePoint Now() override { return now; }
  WallTime WallNow() override { return wall; }
  bool WaitUntil(TimePoint deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    waits.push_back(deadline - now);
    if (deadline > now) {
      wall += std::chrono::duration_cast<WallTime::duration>(deadline - now);
      now = deadline;
    }
    return true;
  }
  TimePoint now{};
  WallTime wall{};                              // moves on with `now`; a test may also set it
  std::vector<std::chrono::nanoseconds> waits;  // each wait's length, in order
};

}  // namespace velk::vexd::testing
