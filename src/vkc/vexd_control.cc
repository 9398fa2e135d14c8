#include "vkc/vexd_control.h"

#include <fmt/format.h>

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

}  // namespace velk::vkc
