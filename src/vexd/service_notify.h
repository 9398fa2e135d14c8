// What the daemon tells a supervising service manager (systemd with
// Type=notify): READY=1 once start-up and the recovery are done, WATCHDOG=1
// from the booking loop while it turns, a one-line STATUS=, and STOPPING=1
// when the orderly shutdown begins.
//
// Everything here goes through libsystemd's sd_notify, which does nothing
// when NOTIFY_SOCKET is not set: the daemon started by hand or by another
// supervisor behaves as before. Failures to send are ignored; the manager
// acts on missing messages by itself. Safe to call from any thread.
#pragma once

#include <chrono>
#include <string>

#include "vexd/settings.h"
#include "vexd/state.h"

namespace velk::vexd {

// READY=1 together with the status line.
void NotifyReady(const DaemonSettings& settings, DaemonState& state);

// One sign of life of the booking loop: WATCHDOG=1 when the manager asked
// for a watchdog, and the status line whenever it has changed since it was
// last sent.
void NotifyAlive(const DaemonSettings& settings, DaemonState& state);

// STOPPING=1, with the status line "shutting down".
void NotifyStopping(DaemonState& state);

// How often the booking loop should call NotifyAlive: half the watchdog
// timeout the manager gave (WATCHDOG_USEC), zero when it asked for none.
std::chrono::microseconds KeepAliveInterval();

// The status line for `settings` and `state`: simulations running and the
// slot maximum, then whatever holds booking back, e.g. "running 1/2" or
// "running 0/2, paused, installation pending, low disk".
std::string ServiceStatusLine(const DaemonSettings& settings, const DaemonState& state);

}  // namespace velk::vexd
