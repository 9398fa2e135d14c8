#include "vexd/booking_loop.h"

#include <algorithm>
#include <random>

#include "common/http_client.h"
#include "common/logger.h"
#include "common/rfc3339.h"
#include "vexd/booking.h"
#include "vexd/disk_guard.h"
#include "vexd/metrics.h"
#include "vexd/service_notify.h"
#include "vexd/settings.h"
#include "vexd/simulation.h"
#include "vexd/state.h"

namespace velk::vexd {
namespace {

// Runs one attempt. A booking can legitimately outlast the keep-alive
// interval (a large package on a slow link), so every transfer the attempt
// makes on this thread gives a sign of life, at most one per `alive_every`.
// Transfers are bounded by their own limits; an attempt blocked anywhere
// else gives none, and the service manager's watchdog then sees it stuck.
Error attemptWithHeartbeat(Clock& clock, const LoopHooks& hooks) {
  if (!hooks.alive || hooks.alive_every <= std::chrono::nanoseconds::zero()) {
    return hooks.attempt();
  }
  Clock::TimePoint last_sign = clock.Now();
  TransferHeartbeat heartbeat([&] {
    Clock::TimePoint now = clock.Now();
    if (now - last_sign < hooks.alive_every) return;
    last_sign = now;
    hooks.alive();
  });
  return hooks.attempt();
}

}  // namespace

bool WaitGivingSignsOfLife(Clock& clock, Clock::TimePoint deadline, const std::stop_token& stop,
                           const std::function<void()>& alive,
                           std::chrono::nanoseconds alive_every) {
  if (!alive || alive_every <= std::chrono::nanoseconds::zero()) {
    return clock.WaitUntil(deadline, stop);
  }
  for (;;) {
    auto wake = std::min(deadline, clock.Now() + alive_every);
    if (!clock.WaitUntil(wake, stop)) return false;
    if (wake == deadline) return true;
    alive();
  }
}

bool isAvailable(const DaemonSettings& settings, const DaemonState& state) {
  size_t running = state.SimCount();
  return static_cast<int64_t>(running) < settings.cfg.MaxSimulations && !state.Paused.load() &&
         !state.InstallationPending.load();
}

bool mayBookNow(const DaemonSettings& settings, DaemonState& state) {
  bool disk_ok = state.disk.Allows(settings.SimulationsRoot(), settings.cfg.MinFreeDiskMiB);
  return isAvailable(settings, state) && disk_ok;
}

Error BookingAttempt(const DaemonSettings& settings, DaemonState& state) {
  // Attempts run one at a time on this task, so a job started in between
  // was started by this attempt.
  uint64_t started_before = state.metrics.JobsStarted();
  Error err = bookAndRunSimulation(settings, state, "Book", 0);
  if (!err.ok()) {
    state.metrics.CountBookingAttempt("failed");
  } else {
    state.metrics.CountBookingAttempt(state.metrics.JobsStarted() > started_before ? "job"
                                                                                   : "no_job");
  }
  return err;
}

void runBookingLoop(std::stop_token stop, Clock& clock, std::chrono::nanoseconds period,
                    const LoopHooks& hooks) {
  auto next = clock.Now() + period;  // the next grid point still ahead
  bool pending = false;              // a tick fell due while the last one was served
  for (;;) {
    if (stop.stop_requested()) return;
    if (!pending) {
      if (!WaitGivingSignsOfLife(clock, next, stop, hooks.alive, hooks.alive_every)) return;
      next += period;
    }
    pending = false;
    if (hooks.available()) {
      Error err = attemptWithHeartbeat(clock, hooks);
      if (!err.ok()) {
        Logf("Failed to book and run simulation: {}", err.message());
      } else if (hooks.succeeded) {
        hooks.succeeded();
      }
    }
    if (hooks.alive) hooks.alive();
    // Grid points passed while this tick was served: one stays pending, the
    // rest are dropped, and the next wait is for the first point still ahead.
    auto now = clock.Now();
    if (next <= now) {
      pending = true;
      next += ((now - next) / period + 1) * period;
    }
  }
}

std::chrono::nanoseconds BookingSplay(std::chrono::seconds splay) {
  if (splay <= std::chrono::seconds::zero()) return std::chrono::nanoseconds::zero();
  auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(splay).count();
  std::random_device seed;
  std::mt19937_64 random(seed());
  return std::chrono::nanoseconds(
      std::uniform_int_distribution<std::chrono::nanoseconds::rep>(0, span - 1)(random));
}

bool WaitBookingSplay(const DaemonSettings& settings, DaemonState& state, Clock& clock) {
  std::chrono::nanoseconds delay =
      BookingSplay(std::chrono::seconds(settings.cfg.BookingSplaySeconds));
  if (delay <= std::chrono::nanoseconds::zero()) return true;
  Logf("Recovery and booking start {} ms after start-up (BookingSplaySeconds {})\n",
       std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(),
       settings.cfg.BookingSplaySeconds);
  return WaitGivingSignsOfLife(
      clock, clock.Now() + delay, state.cancel.get_token(), [&] { NotifyAlive(settings, state); },
      KeepAliveInterval());
}

void BookingLoop(const DaemonSettings& settings, DaemonState& state, std::stop_token stop) {
  LoopHooks hooks;
  hooks.available = [&] { return mayBookNow(settings, state); };
  hooks.attempt = [&] { return BookingAttempt(settings, state); };
  hooks.succeeded = [&] { state.SetLastBookReq(Now()); };
  hooks.alive = [&] { NotifyAlive(settings, state); };
  hooks.alive_every = KeepAliveInterval();
  runBookingLoop(stop, RealClock(), std::chrono::seconds(60), hooks);
}

}  // namespace velk::vexd
