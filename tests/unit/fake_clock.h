// Virtual time for tests of code that waits on a vexd::Clock: a wait jumps
// straight to its deadline (or fails at once when stopped) and is recorded.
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
  bool WaitUntil(TimePoint deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    waits.push_back(deadline - now);
    if (deadline > now) now = deadline;
    return true;
  }
  TimePoint now{};
  std::vector<std::chrono::nanoseconds> waits;  // each wait's length, in order
};

}  // namespace velk::vexd::testing
