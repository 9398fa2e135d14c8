/*
 * Makes the configured simulations directory absolute and derives the simulations root and each
 * simulation's folder from it.
 */
#include "vexd/settings.h"

#include "common/path.h"

namespace velk::vexd {

void ResolveSimulationsDir(VexdConfig& cfg, const std::string& workingDir) {
  std::string& dir = cfg.VexdSimulationsDir;
  if (dir.empty()) {
    dir = workingDir;
  } else if (dir.front() != '/') {
    dir = JoinPath(workingDir, dir);
  }
}

std::string DaemonSettings::SimulationsRoot() const {
  // An empty setting means "simulations" relative to the working directory.
  if (cfg.VexdSimulationsDir.empty()) return "simulations";
  return cfg.VexdSimulationsDir + "/simulations";
}

std::string DaemonSettings::SimulationDir(int64_t sid) const {
  // SID 42 with the setting /srv/data gives /srv/data/simulations/42.
  return JoinPath(SimulationsRoot(), std::to_string(sid));
}

}  // namespace velk::vexd
