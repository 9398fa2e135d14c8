// Build identity: the version text of both programs.
//
// The build stamp ("YYYY-MM-DD HH:MM:SS", local time of the build) is set
// per program at build time; a build without one leaves it empty, and the
// version then reads "1.3-". All values are fixed before main() and only read
// afterwards, so every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace velk {

struct VersionInfoRecord {
  int64_t MajorVersion = 1;
  int64_t MinorVersion = 3;
  std::string BuildID;  // copy of the program's build stamp
};

// The process-wide version record.
const VersionInfoRecord& VersionInfo();
// The program's build stamp; empty for a build without one.
std::string BuildID();
// "%d.%d-%s": major, minor and the build stamp ("1.3-2024-10-21 16:21:40").
std::string Version();
// "%d.%d" ("1.3").
std::string VersionMajorMinor();

}  // namespace velk
