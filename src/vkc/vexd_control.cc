#include "vkc/vexd_control.h"

#include <fmt/format.h>

#include "vkc/dates.h"
#include "vkc/duration.h"

namespace velk::vkc {

std::string vexdStatusLine(bool paused, int64_t max_simulations, int64_t in_progress) {
  if (paused)
    return "              status: vexd is paused and will not start new simulations until it is "
           "unpaused\n";
  int64_t free_slots = max_simulations - in_progress;
  if (free_slots <= 0)
    return fmt::format(
        "              status: normal, currently running the maximum number of simulations "
        "({}).\n",
        max_simulations);
  return fmt::format(
      "              status: normal, can book up to {} more simulation(s) from the dispatcher.\n",
      free_slots);
}

std::string renderVexdStatus(const VexdStatus& status, const Time& now) {
  std::string last_booking = status.DtLastBookReq.Year() > 2023
                                 ? isoDateTime(status.DtLastBookReq.Civil())
                                 : "no connection to dispatcher yet";
  int64_t uptime = spanNanoseconds(status.ProgramStarted.unix_sec, status.ProgramStarted.nsec,
                                   now.unix_sec, now.nsec);
  return fmt::format("        vexd version: {}\n", status.Version) +
         fmt::format("    vexd was started: {}\n", isoDateTime(status.ProgramStarted.Civil())) +
         fmt::format("              uptime: {}\n", formatDuration(uptime)) +
         fmt::format("   simulator version: {}\n", status.SimulatorVersion) +
         fmt::format(" running simulations: in progress: {}\n", status.SimulationsInProgress) +
         fmt::format("last booking request: {}\n", last_booking) +
         vexdStatusLine(status.Paused, status.MaxSimulations, status.SimulationsInProgress);
}

}  // namespace velk::vkc
