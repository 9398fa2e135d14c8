// The booking loop: one booking attempt per tick of a 60-second ticker,
// each only while a slot is free, booking is not paused and no simulator
// update is pending.
//
// Ticks follow a grid started when the loop starts (the first tick one
// period later, plus the hooks' `first_delay`: a pool restarted at once
// spreads its bookings over the minute instead of booking in one second). An attempt runs to its
// end before the loop looks at the cancellation again; ticks that fall due during a long attempt
// are kept only up to one, so after an attempt longer than the period the next tick follows at once
// and the rest are dropped.
//
// Between ticks the loop gives a sign of life at its own cadence (the
// service manager's watchdog), without moving the ticks off their grid.
//
// Runs on the main task. `isAvailable` reads the run list under its own lock.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "common/error.h"
#include "vexd/clock.h"
#include "vexd/settings.h"
#include "vexd/state.h"

namespace velk::vexd {

// True when the run list holds fewer than MaxSimulations entries, booking
// is not paused and no simulator update is pending. Read afresh each call.
bool isAvailable(const DaemonSettings& settings, const DaemonState& state);

// isAvailable, and the free-disk guard lets booking go on (disk_guard.h).
// The guard is checked on every call, so its log lines and state follow the
// disk even while booking is held back for another reason.
bool mayBookNow(const DaemonSettings& settings, DaemonState& state);

// One Book attempt, bookAndRunSimulation("Book", 0), counted by its outcome
// in the metrics (a job started, no job, failed). Returns its error.
Error BookingAttempt(const DaemonSettings& settings, DaemonState& state);

struct LoopHooks {
  std::function<bool()> available;
  // One booking attempt; an error is logged by the loop.
  std::function<Error()> attempt;
  // Called after an attempt that returned without error.
  std::function<void()> succeeded;
  // A sign of life: called every `alive_every` while the loop waits for a
  // tick (when positive), after each tick has been served, and during an
  // attempt at most every `alive_every` while a transfer of the attempt's
  // own runs (TransferHeartbeat). An attempt stuck outside a transfer gives
  // none.
  std::function<void()> alive;
  std::chrono::nanoseconds alive_every{0};
};

// A random delay in [0, splay) (BookingSplaySeconds); zero when `splay` is
// not positive.
std::chrono::nanoseconds BookingSplay(std::chrono::seconds splay);

// Waits until `deadline`, calling `alive` every `alive_every` on the way
// (when both are set); false when stopped.
bool WaitGivingSignsOfLife(Clock& clock, Clock::TimePoint deadline, const std::stop_token& stop,
                           const std::function<void()>& alive,
                           std::chrono::nanoseconds alive_every);

// Start-up's wait before it asks the dispatcher anything: a random time
// below BookingSplaySeconds (logged as "Recovery and booking start <n> ms
// after start-up (BookingSplaySeconds <s>)"), with NotifyAlive as the sign
// of life. The restart's GetMachineQueue, the first booking attempt and the
// minute grid after it all follow from there, so a pool restarted at once
// spreads its requests over the splay. true at once when the setting is
// not positive; false when the process cancellation trips first.
bool WaitBookingSplay(const DaemonSettings& settings, DaemonState& state, Clock& clock);

// Runs until `stop` is requested. Logs a failed attempt as
// "Failed to book and run simulation: %v".
void runBookingLoop(std::stop_token stop, Clock& clock, std::chrono::nanoseconds period,
                    const LoopHooks& hooks);

// The daemon's loop: a tick every 60 seconds from its start, mayBookNow, bookAndRunSimulation,
// DtLastBookReq set to now after each successful attempt, and NotifyAlive
// as the sign of life at the service manager's keep-alive cadence.
void BookingLoop(const DaemonSettings& settings, DaemonState& state, std::stop_token stop);

}  // namespace velk::vexd
