#include "vexd/app.h"

#include <fmt/format.h>

namespace velk::vexd {

App app;

std::string SimulationDir(int64_t sid) {
  return fmt::format("{}/simulations/{}", app.cfg.VexdSimulationsDir.empty() ? "." : app.cfg.VexdSimulationsDir, sid);
}

}  // namespace velk::vexd
