#include "vexd/service_notify.h"

#include <systemd/sd-daemon.h>

#include <mutex>

#include "vexd/app.h"
#include "vexd/disk_guard.h"

namespace velk::vexd {
namespace {

std::mutex status_mu;
std::string last_status;  // guarded by status_mu: the last STATUS= sent

// Sends `state` plus the current status line; the line is left out when it
// is the one sent last and `always_status` is false.
void send(const std::string& state, bool always_status) {
  std::string status = ServiceStatusLine();
  std::string message = state;
  {
    std::lock_guard lock(status_mu);
    if (always_status || status != last_status) {
      if (!message.empty()) message += '\n';
      message += "STATUS=" + status;
      last_status = status;
    }
  }
  if (!message.empty()) sd_notify(0, message.c_str());
}

}  // namespace

void NotifyReady() { send("READY=1", true); }

void NotifyAlive() { send(KeepAliveInterval().count() > 0 ? "WATCHDOG=1" : "", false); }

void NotifyStopping() {
  {
    std::lock_guard lock(status_mu);
    last_status = "shutting down";
  }
  sd_notify(0, "STOPPING=1\nSTATUS=shutting down");
}

std::chrono::microseconds KeepAliveInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec / 2);
}

std::string ServiceStatusLine() {
  std::string line = "running " + std::to_string(app.state.SimCount()) + "/" +
                     std::to_string(app.settings.cfg.MaxSimulations);
  if (app.state.Paused.load()) line += ", paused";
  if (app.state.InstallationPending.load()) line += ", installation pending";
  if (DiskIsLow()) line += ", low disk";
  return line;
}

}  // namespace velk::vexd
