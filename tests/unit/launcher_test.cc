#include "vexd/launcher.h"

#include <unistd.h>

#include <filesystem>

#include "vexd_test_support.h"

namespace velk::vexd {
namespace {

using testing::FakeLauncher;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr char kProgram[] = "/opt/velk-test/bin/orvshell";

TEST(ReadProcessStart, ReadsOwnStartAndFailsForNoProcess) {
  auto own = ReadProcessStart(getpid());
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_GT(own->ticks, 0u);
  EXPECT_FALSE(own->zombie);
  // The start time never changes while the process runs.
  EXPECT_EQ(ReadProcessStart(getpid())->ticks, own->ticks);
  auto none = ReadProcessStart(0x3ffffff);  // above any pid_max
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ENOENT));
}

TEST(LauncherRecord, TellsTheRecordedLauncherFromItsEnd) {
  TempDir dir;
  FakeLauncher launcher(kProgram, 7, dir.path());
  ASSERT_GT(launcher.pid(), 0);
  ASSERT_TRUE(WriteLauncherRecord(dir.path(), launcher.pid()).ok());
  EXPECT_EQ(ReadFile(dir.path() + "/launcher.pid"),
            std::to_string(launcher.pid()) + " " +
                std::to_string(ReadProcessStart(launcher.pid())->ticks) + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/launcher.pid.new"));

  LauncherCheck running = CheckLauncher(7, dir.path(), kProgram);
  EXPECT_EQ(running.state, LauncherState::kRunning);
  EXPECT_EQ(running.pid, launcher.pid());

  launcher.Kill();
  EXPECT_EQ(CheckLauncher(7, dir.path(), kProgram).state, LauncherState::kGone);
}

TEST(LauncherRecord, APidNowUsedByAnotherProcessIsNotTheLauncher) {
  TempDir dir;
  // Our own pid with another start time: the pid was reused.
  auto own = ReadProcessStart(getpid());
  ASSERT_TRUE(own);
  WriteFile(dir.path() + "/launcher.pid",
            std::to_string(getpid()) + " " + std::to_string(own->ticks + 1) + "\n");
  EXPECT_EQ(CheckLauncher(7, dir.path(), kProgram).state, LauncherState::kGone);
  // A pid no process has.
  WriteFile(dir.path() + "/launcher.pid", "67108863 12\n");
  EXPECT_EQ(CheckLauncher(7, dir.path(), kProgram).state, LauncherState::kGone);
  // The record is believed over the process table: a process that looks
  // like the launcher does not count while the record names another.
  FakeLauncher lookalike(kProgram, 7, dir.path());
  EXPECT_EQ(CheckLauncher(7, dir.path(), kProgram).state, LauncherState::kGone);
}

TEST(LauncherSearch, WithoutARecordTheProcessTableDecides) {
  TempDir root;
  std::string job = root.path() + "/7", other = root.path() + "/8";
  std::filesystem::create_directories(job);
  std::filesystem::create_directories(other);
  struct Case {
    const char* what;
    const char* program;
    int64_t sid;
    std::string workDir;
    LauncherState want;
  } cases[] = {
      {"the launcher of the job", kProgram, 7, job, LauncherState::kRunning},
      {"another job's SID", kProgram, 17, job, LauncherState::kGone},
      {"another program", "/usr/bin/orvshell-copy", 7, job, LauncherState::kGone},
      {"working elsewhere", kProgram, 7, other, LauncherState::kGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLauncher process(c.program, c.sid, c.workDir);
    ASSERT_GT(process.pid(), 0);
    LauncherCheck got = CheckLauncher(7, job, kProgram);
    EXPECT_EQ(got.state, c.want);
    if (c.want == LauncherState::kRunning) {
      EXPECT_EQ(got.pid, process.pid());
    }
  }
  // An unreadable record is no record.
  WriteFile(job + "/launcher.pid", "garbage");
  FakeLauncher process(kProgram, 7, job);
  EXPECT_EQ(CheckLauncher(7, job, kProgram).state, LauncherState::kRunning);
  // No job folder: no launcher can work in it.
  EXPECT_EQ(CheckLauncher(7, root.path() + "/missing", kProgram).state, LauncherState::kGone);
}

}  // namespace
}  // namespace velk::vexd
