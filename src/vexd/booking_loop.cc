#include "vexd/booking_loop.h"

#include <condition_variable>
#include <mutex>

#include "common/logger.h"
#include "common/rfc3339.h"
#include "vexd/app.h"
#include "vexd/booking.h"

namespace velk::vexd {
namespace {

class SteadyClock final : public LoopClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(TimePoint deadline, std::stop_token stop) override {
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

LoopClock& SteadyLoopClock() {
  static SteadyClock clock;
  return clock;
}

bool isAvailable() {
  size_t running = app.SimCount();
  return static_cast<int64_t>(running) < app.cfg.MaxSimulations && !app.Paused.load() &&
         !app.InstallationPending.load();
}

void runBookingLoop(std::stop_token stop, LoopClock& clock, std::chrono::nanoseconds period,
                    const LoopHooks& hooks) {
  auto next = clock.Now() + period;  // the next grid point still ahead
  bool pending = false;              // a tick fell due while the last one was served
  for (;;) {
    if (stop.stop_requested()) return;
    if (!pending) {
      if (!clock.WaitUntil(next, stop)) return;
      next += period;
    }
    pending = false;
    if (hooks.available()) {
      Error err = hooks.attempt();
      if (!err.ok()) {
        Logf("Failed to book and run simulation: {}", err.message());
      } else if (hooks.succeeded) {
        hooks.succeeded();
      }
    }
    // Grid points passed while this tick was served: one stays pending, the
    // rest are dropped, and the next wait is for the first point still ahead.
    auto now = clock.Now();
    if (next <= now) {
      pending = true;
      next += ((now - next) / period + 1) * period;
    }
  }
}

void BookingLoop(std::stop_token stop) {
  LoopHooks hooks;
  hooks.available = isAvailable;
  hooks.attempt = [] { return bookAndRunSimulation("Book", 0); };
  hooks.succeeded = [] { app.SetLastBookReq(Now()); };
  runBookingLoop(stop, SteadyLoopClock(), std::chrono::seconds(60), hooks);
}

}  // namespace velk::vexd
