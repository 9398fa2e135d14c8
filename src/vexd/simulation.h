// The monitor's record of one simulation: what its monitor task knows about
// the job (folder, job file) and about the simulator once found (status port
// and URLs).
//
// Thread rules: a plain value. Each monitor task owns its record; the run
// list (run_list.h) holds only the SID and the launcher's pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace velk::vexd {

struct Simulation {
  pid_t Cmd = 0;  // the launcher's pid; 0 for a simulator found running after a restart
  int64_t SID = 0;
  std::string Directory;  // <VexdSimulationsDir>/simulations/<SID>
  std::string MachineID;
  int SimPort = 0;             // status port once found
  std::string BaseURL;         // "http://127.0.0.1:<port>" once found
  std::string FQSimStatusURL;  // "http://127.0.0.1:<port>/status"; empty = not yet found
  std::string ConfigFile;      // the queue item's File, for records built from one
};

}  // namespace velk::vexd
