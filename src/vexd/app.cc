#include "vexd/app.h"

#include <fmt/format.h>

namespace velk::vexd {

App app;

void ResolveSimulationsDir(const std::string& workingDir) {
  std::string& dir = app.cfg.VexdSimulationsDir;
  if (dir.empty()) {
    dir = workingDir;
  } else if (dir.front() != '/') {
    dir = (workingDir.back() == '/' ? workingDir : workingDir + "/") + dir;
  }
}

std::string SimulationsRoot() {
  // An empty setting means "simulations" relative to the working directory.
  if (app.cfg.VexdSimulationsDir.empty()) return "simulations";
  return app.cfg.VexdSimulationsDir + "/simulations";
}

std::string SimulationDir(int64_t sid) { return fmt::format("{}/{}", SimulationsRoot(), sid); }

}  // namespace velk::vexd
