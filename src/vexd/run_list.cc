/*
 * Keeps the run list as a vector of SID and launcher pairs behind one mutex, which each method
 * locks for its own work only.
 */
#include "vexd/run_list.h"

#include <algorithm>

namespace velk::vexd {

bool RunList::Add(int64_t sid, pid_t launcher) {
  MutexLock lock(mu_);
  // A linear scan keeps SIDs unique.
  for (const auto& e : entries_) {
    if (e.SID == sid) return false;
  }
  entries_.push_back({sid, launcher});
  return true;
}

bool RunList::Remove(int64_t sid) {
  MutexLock lock(mu_);
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.SID == sid; });
  if (it == entries_.end()) return false;
  // erase shifts the later entries down, so the remaining entries keep their insertion order.
  entries_.erase(it);
  return true;
}

size_t RunList::Count() const {
  MutexLock lock(mu_);
  return entries_.size();
}

bool RunList::Contains(int64_t sid) const {
  MutexLock lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.SID == sid; });
}

std::vector<RunList::Entry> RunList::Entries() const {
  MutexLock lock(mu_);
  // The copy is returned so callers can read it after the lock is released.
  return entries_;
}

}  // namespace velk::vexd
