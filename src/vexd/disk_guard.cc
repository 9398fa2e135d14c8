/*
 * Turns the free space of the filesystem holding a folder into a yes or no for booking.
 * FreeDiskBytes multiplies available blocks by fragment size; Allows compares that with the MiB
 * threshold and keeps the verdict in an atomic, logging only when it flips.
 */
#include "vexd/disk_guard.h"

#include <sys/statvfs.h>

#include "common/logger.h"

namespace velk::vexd {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

}  // namespace

Result<uint64_t> FreeDiskBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Error::Sys(errno, "statvfs", path);
  // f_bavail counts f_frsize-byte blocks: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

bool DiskGuard::Allows(const std::string& dir, int64_t min_free_mib) {
  if (min_free_mib <= 0) {
    // Cleared so IsLow reports no stale shortage while the guard is off.
    low_ = false;
    return true;
  }
  auto free_bytes = FreeDiskBytes(dir);
  bool low = !free_bytes.ok() || *free_bytes < static_cast<uint64_t>(min_free_mib) * kMiB;
  // exchange stores the new verdict and returns the old one, so only a change is logged.
  if (low != low_.exchange(low)) {
    std::string amount = free_bytes.ok() ? std::to_string(*free_bytes / kMiB) + " MiB"
                                         : free_bytes.error().message();
    if (low) {
      Logf("Free disk space of {} is {}, below MinFreeDiskMiB {}: booking stops", dir, amount,
           min_free_mib);
    } else {
      Logf("Free disk space of {} is {}, MinFreeDiskMiB {}: booking resumes", dir, amount,
           min_free_mib);
    }
  }
  return !low;
}

}  // namespace velk::vexd
