#include "common/version.h"

#include <fmt/format.h>

// Each program links a generated definition of this symbol carrying its
// build stamp. It is only declared here, weakly: a program without one (the
// tests) leaves its address null. (A weak default definition would not do:
// an optimising compiler may fold its empty value into the reads below.)
extern "C" __attribute__((weak)) const char velk_build_id[];

namespace {
const char* StampText() {
  const char* stamp = velk_build_id;
  return stamp != nullptr ? stamp : "";
}
}  // namespace

namespace velk {

const VersionInfoRecord& VersionInfo() {
  static const VersionInfoRecord info{1, 3, StampText()};
  return info;
}

std::string BuildID() { return StampText(); }

std::string Version() {
  const auto& v = VersionInfo();
  return fmt::format("{}.{}-{}", v.MajorVersion, v.MinorVersion, BuildID());
}

std::string VersionMajorMinor() {
  const auto& v = VersionInfo();
  return fmt::format("{}.{}", v.MajorVersion, v.MinorVersion);
}

}  // namespace velk
