#include "vexd/run_list.h"

#include <algorithm>

#include "vexd/app.h"

namespace velk::vexd {

bool RunList::Add(int64_t sid, const std::string& directory, pid_t pid) {
  MutexLock lock(mu_);
  for (const auto& s : sims_) {
    if (s.SID == sid) return false;
  }
  Simulation entry;
  entry.Cmd = pid;
  entry.SID = sid;
  entry.Directory = directory;
  sims_.push_back(std::move(entry));
  return true;
}

bool RunList::Remove(int64_t sid) {
  MutexLock lock(mu_);
  auto it =
      std::find_if(sims_.begin(), sims_.end(), [&](const Simulation& s) { return s.SID == sid; });
  if (it == sims_.end()) return false;
  sims_.erase(it);
  return true;
}

size_t RunList::Count() const {
  MutexLock lock(mu_);
  return sims_.size();
}

bool RunList::Contains(int64_t sid) const {
  MutexLock lock(mu_);
  return std::any_of(sims_.begin(), sims_.end(), [&](const Simulation& s) { return s.SID == sid; });
}

std::vector<Simulation> RunList::Snapshot() const {
  MutexLock lock(mu_);
  return sims_;
}

void RunList::Clear() {
  MutexLock lock(mu_);
  sims_.clear();
}

void addSimulation(int64_t sid, const std::string& directory, pid_t pid) {
  app.state.sims.Add(sid, directory, pid);
}

void RemoveSimFromList(const Simulation& sim) { app.state.sims.Remove(sim.SID); }

}  // namespace velk::vexd
