// The run list: one small entry per simulation that this daemon runs or
// watches, tied to the monitor task's own record by the SID.
//
// Thread rules: RunList owns its lock (the lock the daemon's documents call
// simsMu) and takes it inside each method, for the method's own work only;
// no method calls out while holding it, so it never nests with another lock
// and is never held while anyone waits on the network or a child process.
// Every method may be called from any task.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/mutex.h"

namespace velk::vexd {

// One simulation the daemon is responsible for. The run list holds a small
// entry (Cmd, SID, Directory); each monitor task owns a full record of its
// own, tied to its entry by the SID.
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

class RunList {
 public:
  // Appends {Cmd = pid, SID, Directory} unless an entry with that SID
  // exists (then nothing changes). pid 0 = no process handle. True when
  // the entry was added.
  bool Add(int64_t sid, const std::string& directory, pid_t pid) EXCLUDES(mu_);
  // Removes the first entry with that SID; the others keep their order.
  // True when one was removed.
  bool Remove(int64_t sid) EXCLUDES(mu_);
  size_t Count() const EXCLUDES(mu_);
  bool Contains(int64_t sid) const EXCLUDES(mu_);
  // A copy of the entries in their order.
  std::vector<Simulation> Snapshot() const EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<Simulation> sims_ GUARDED_BY(mu_);
};

// The run-list operations under the names the daemon's documents use; they
// act on app.state.sims.
void addSimulation(int64_t sid, const std::string& directory, pid_t pid);
void RemoveSimFromList(const Simulation& sim);

}  // namespace velk::vexd
