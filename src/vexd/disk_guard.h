// The free-disk guard: while the filesystem that holds the simulations
// folder has less free space than MinFreeDiskMiB, the booking loop books
// nothing. A job's package, its unpacked files and its results all land
// there, so a job booked onto a nearly full disk would only fail half-way.
//
// Free space is what an unprivileged user may still write (statvfs
// f_bavail, df's "Avail"), so the blocks reserved for root stay a margin.
// The guard logs one line when it starts holding booking back and one when
// it lets go. The guard's state is a DiskGuard, owned by the daemon's state
// (state.disk): Allows is called from the booking loop's task, IsLow from
// any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace velk::vexd {

// Bytes free for unprivileged writes on the filesystem that holds `path`.
Result<uint64_t> FreeDiskBytes(const std::string& path);

class DiskGuard {
 public:
  // Checks `dir` against `min_free_mib` (0 or less: no guard, always true)
  // and returns whether booking may go on. A failure to read the free space
  // counts as too little: the folder cannot be written either. Logs
  //   "Free disk space of <dir> is <n> MiB, below MinFreeDiskMiB <m>: booking stops"
  //   "Free disk space of <dir> is <n> MiB, MinFreeDiskMiB <m>: booking resumes"
  // on the change of state only (with the cause instead of <n> MiB when the
  // free space cannot be read).
  bool Allows(const std::string& dir, int64_t min_free_mib);

  // True while the last check found too little free space.
  bool IsLow() const { return low_.load(); }

 private:
  std::atomic<bool> low_{false};
};

}  // namespace velk::vexd
