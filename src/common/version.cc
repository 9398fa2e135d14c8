#include "common/version.h"

#include <fmt/format.h>

// Each program links a generated definition of this symbol carrying its
// build stamp; without one (the tests) this empty default is used.
extern "C" __attribute__((weak)) const char velk_build_id[] = "";

namespace velk {

const VersionInfoRecord& VersionInfo() {
  static const VersionInfoRecord info{1, 3, velk_build_id};
  return info;
}

std::string BuildID() { return velk_build_id; }

std::string Version() {
  const auto& v = VersionInfo();
  return fmt::format("{}.{}-{}", v.MajorVersion, v.MinorVersion, BuildID());
}

std::string VersionMajorMinor() {
  const auto& v = VersionInfo();
  return fmt::format("{}.{}", v.MajorVersion, v.MinorVersion);
}

}  // namespace velk
