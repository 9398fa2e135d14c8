#include "vexd/app.h"

#include <fmt/format.h>

namespace velk::vexd {

App app;

std::string SimulationsRoot() {
  // An empty setting means "simulations" relative to the working directory.
  if (app.cfg.VexdSimulationsDir.empty()) return "simulations";
  return app.cfg.VexdSimulationsDir + "/simulations";
}

std::string SimulationDir(int64_t sid) { return fmt::format("{}/{}", SimulationsRoot(), sid); }

}  // namespace velk::vexd
