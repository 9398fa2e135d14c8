/*
 * Builds the one-line service status and passes the ready, watchdog and stopping messages to
 * sd_notify, adding a STATUS= field only when the line changed or the caller forces it.
 */
#include "vexd/service_notify.h"

#include <systemd/sd-daemon.h>

#include "vexd/disk_guard.h"
#include "vexd/settings.h"
#include "vexd/state.h"

namespace velk::vexd {
namespace {

// Sends `message` plus the current status line; the line is left out when it
// is the one sent last and `always_status` is false.
void send(const DaemonSettings& settings, DaemonState& state, std::string message,
          bool always_status) {
  std::string status = ServiceStatusLine(settings, state);
  // Replace is evaluated first, so the recorded line is updated even when always_status forces
  // sending. With no watchdog and an unchanged line, the message stays empty and nothing is sent.
  if (state.serviceStatus.Replace(status) || always_status) {
    // sd_notify expects its fields separated by newlines.
    if (!message.empty()) message += '\n';
    message += "STATUS=" + status;
  }
  if (!message.empty()) sd_notify(0, message.c_str());
}

}  // namespace

void NotifyReady(const DaemonSettings& settings, DaemonState& state) {
  send(settings, state, "READY=1", true);
}

void NotifyAlive(const DaemonSettings& settings, DaemonState& state) {
  // With no watchdog the message is empty, so only a changed status line is sent.
  send(settings, state, KeepAliveInterval().count() > 0 ? "WATCHDOG=1" : "", false);
}

void NotifyStopping(DaemonState& state) {
  // Recording the line keeps the tracker in step with the status sent below.
  state.serviceStatus.Replace("shutting down");
  sd_notify(0, "STOPPING=1\nSTATUS=shutting down");
}

std::chrono::microseconds KeepAliveInterval() {
  uint64_t usec = 0;
  // A result of zero or less (no watchdog requested, or a failure) is reported as a zero interval.
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  // Half the timeout leaves a margin: a WATCHDOG_USEC of 30 s gives a 15 s interval.
  return std::chrono::microseconds(usec / 2);
}

std::string ServiceStatusLine(const DaemonSettings& settings, const DaemonState& state) {
  std::string line = "running " + std::to_string(state.SimCount()) + "/" +
                     std::to_string(settings.cfg.MaxSimulations);
  if (state.Paused.load()) line += ", paused";
  if (state.InstallationPending.load()) line += ", installation pending";
  if (state.disk.IsLow()) line += ", low disk";
  return line;
}

}  // namespace velk::vexd
