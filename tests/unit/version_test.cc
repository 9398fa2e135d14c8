#include "common/version.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

// The test programs carry no build stamp, so they show the stamp-less form.
TEST(Version, WithoutStampKeepsTheDash) {
  EXPECT_EQ(BuildID(), "");
  EXPECT_EQ(Version(), "1.3-");
  EXPECT_EQ(VersionMajorMinor(), "1.3");
  EXPECT_EQ(VersionInfo().MajorVersion, 1);
  EXPECT_EQ(VersionInfo().MinorVersion, 3);
}

}  // namespace
}  // namespace velk
