// The run list: the simulations this daemon runs or watches, by SID, each
// with its launcher's pid (0 when the launcher is not this daemon's child,
// as for a simulator found running after a restart).
//
// Thread rules: RunList owns its lock and takes it inside each method, for
// the method's own work only; no method calls out while holding it, so it
// never nests with another lock and is never held while anyone waits on the
// network or a child process. Every method may be called from any task.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "common/mutex.h"

namespace velk::vexd {

class RunList {
 public:
  struct Entry {
    int64_t SID = 0;
    pid_t launcher = 0;
  };

  // Appends {sid, launcher} unless an entry with that SID exists (then
  // nothing changes). True when the entry was added.
  bool Add(int64_t sid, pid_t launcher) EXCLUDES(mu_);
  // Removes the entry with that SID; the others keep their order. True when
  // one was removed.
  bool Remove(int64_t sid) EXCLUDES(mu_);
  size_t Count() const EXCLUDES(mu_);
  bool Contains(int64_t sid) const EXCLUDES(mu_);
  // A copy of the entries in the order they were added.
  std::vector<Entry> Entries() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace velk::vexd
