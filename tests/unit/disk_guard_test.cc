/*
 * Tests DiskGuard, which lets booking go on while a folder's free space stays at or above a MiB
 * threshold, and logs one line when it stops or resumes. The fixture measures the real free space
 * of a temp folder, so thresholds can be set far above or below it. Each test calls Allows several
 * times, reads IsLow for the resulting state, and counts the captured log lines. A change of state
 * logs once, not on every call.
 */
#include "vexd/disk_guard.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "temp_dir.h"

namespace velk::vexd {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Thresholds are set against the real free space of a temporary folder, far
// enough above or below it that other writers on the machine do not matter.
class DiskGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(log.ok());
    auto free_bytes = FreeDiskBytes(dir.path());
    ASSERT_TRUE(free_bytes.ok()) << free_bytes.error().message();
    // Whole MiB, rounded down; the thresholds used sit far from this value, so the rounding cannot
    // matter.
    free_mib = static_cast<int64_t>(*free_bytes / (1024 * 1024));
    // More than 2 MiB free guarantees that a threshold of 1 MiB is below the real free space.
    ASSERT_GT(free_mib, 2) << "the test needs a few MiB free in /tmp";
  }
  // Counts the captured lines that contain text; a line counts once however often text appears in
  // it.
  int CountLines(const std::string& text) {
    int n = 0;
    for (const auto& line : log.Texts()) n += line.find(text) != std::string::npos;
    return n;
  }

  DiskGuard guard;
  TempDir dir;
  LogCapture log;
  int64_t free_mib = 0;
};

TEST_F(DiskGuardTest, OffByDefault) {
  // A threshold of 0 turns the check off: even a path that does not exist passes, and nothing is
  // logged.
  EXPECT_TRUE(guard.Allows(dir.path(), 0));
  EXPECT_TRUE(guard.Allows("/no/such/folder", 0));
  EXPECT_FALSE(guard.IsLow());
  EXPECT_TRUE(log.Texts().empty());
}

TEST_F(DiskGuardTest, StopsAndResumesWithOneLineEach) {
  int64_t above = free_mib + 1024 * 1024;  // a TiB more than there is
  // Three failing calls in a row still give only one "booking stops" line.
  for (int tick = 0; tick < 3; ++tick) EXPECT_FALSE(guard.Allows(dir.path(), above));
  EXPECT_TRUE(guard.IsLow());
  // 1 MiB is below the free space measured in SetUp, so booking resumes.
  for (int tick = 0; tick < 3; ++tick) EXPECT_TRUE(guard.Allows(dir.path(), 1));
  EXPECT_FALSE(guard.IsLow());

  auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 2u) << log.Text();
  EXPECT_EQ(texts[0].rfind("Free disk space of " + dir.path() + " is ", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find(", below MinFreeDiskMiB " + std::to_string(above) + ": booking stops"),
            std::string::npos)
      << texts[0];
  EXPECT_NE(texts[1].find(" MiB, MinFreeDiskMiB 1: booking resumes"), std::string::npos)
      << texts[1];
}

TEST_F(DiskGuardTest, UnreadableFolderHoldsBookingBack) {
  // A folder that cannot be statted counts as low; its statvfs error is logged once, along with
  // one stop line.
  std::string missing = dir / "gone";
  EXPECT_FALSE(guard.Allows(missing, 1));
  EXPECT_TRUE(guard.IsLow());
  EXPECT_EQ(CountLines("statvfs " + missing + ": no such file or directory"), 1) << log.Text();
  EXPECT_EQ(CountLines("booking stops"), 1);
}

}  // namespace
}  // namespace velk::vexd
