/*
 * Tests the daemon's update path: finding package names in the downloads page, fetching that page
 * under a size cap, the pre-job update check that gives way to a running maintenance job, and
 * reading and comparing versions. It also covers reading an installer log's last line, checking
 * and running installer packages, and removing leftover installer files. Tests that need them
 * build their own DaemonSettings, DaemonState, TempDir and TestPeer HTTP server, whose URL goes
 * into settings.cfg.OrvixServerURL. No state is shared between tests.
 */
#include "vexd/orvix_update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/host.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "test_peer.h"
#include "vexd/downloads_page.h"
#include "vexd/settings.h"
#include "vexd/state.h"

namespace velk::vexd {
namespace {

using velk::testing::LogCapture;
using velk::testing::ReadFile;
using velk::testing::RunShell;
using velk::testing::ShellQuote;
using velk::testing::TempDir;
using velk::testing::WriteFile;

// The table fixes what counts as a package name: a lower-case, double-quoted, bare href value
// shaped like x86 below, for the given OS and processor. Anything else gives the no-matching-files
// error, never an empty list.
TEST(ExtractFilenames, MatchesOnlyLowerCaseDoubleQuotedBareNames) {
  struct Case {
    std::string page;
    std::string processor;
    std::vector<std::string> want;  // empty: the "no matching files" error
  };
  // Both names carry the same version and differ only in the processor word, so the arm64 case
  // shows the filter is on that word.
  const std::string x86 = "orvix.1.3-20241021T1621.linux.x86_64.tar.gz";
  const std::string arm = "orvix.1.3-20241021T1621.linux.arm64.tar.gz";
  // In the last case a name starts with "orvix.1." and meets another href before it ends; the scan
  // resumes at that second href, so x86 is still found.
  const std::vector<Case> cases = {
      {"<a href=\"" + x86 + "\">x</a>", "x86_64", {x86}},
      {"<a href=\"" + x86 + "\"><a href=\"" + arm + "\">", "arm64", {arm}},
      {"<a href=\"" + arm + "\">", "x86_64", {}},
      // Page order, repeats kept.
      {"href=\"orvix.1.3-2T2.linux.x86_64.tar.gz\" href=\"orvix.1.3-1T1.linux.x86_64.tar.gz\" "
       "href=\"orvix.1.3-2T2.linux.x86_64.tar.gz\"",
       "x86_64",
       {"orvix.1.3-2T2.linux.x86_64.tar.gz", "orvix.1.3-1T1.linux.x86_64.tar.gz",
        "orvix.1.3-2T2.linux.x86_64.tar.gz"}},
      {"<a href='" + x86 + "'>", "x86_64", {}},               // single quotes
      {"<a HREF=\"" + x86 + "\">", "x86_64", {}},             // upper case
      {"<a href=\"/downloads/" + x86 + "\">", "x86_64", {}},  // a path before the name
      {"<a href=\"" + x86 + "?x=1\">", "x86_64", {}},         // more than the name
      {"<a href=\"orvix.1.3.20241021T1621.linux.x86_64.tar.gz\">", "x86_64", {}},  // no hyphen
      {"<a href=\"orvix.1.3-20241021t1621.linux.x86_64.tar.gz\">", "x86_64", {}},  // lower t
      {"<a href=\"orvix.1.3-20241021T1621.linux.x86_64.tgz\">", "x86_64", {}},
      {"<a href=\"Orvix.1.3-20241021T1621.linux.x86_64.tar.gz\">", "x86_64", {}},
      {"<a href=\"orvix.10.42-1T0.linux.x86_64.tar.gz\">",
       "x86_64",
       {"orvix.10.42-1T0.linux.x86_64.tar.gz"}},
      {"", "x86_64", {}},
      // Digit runs of up to 32 digits; a longer run is no package name.
      {"href=\"orvix.1.3-" + std::string(32, '7') + "T1.linux.x86_64.tar.gz\"",
       "x86_64",
       {"orvix.1.3-" + std::string(32, '7') + "T1.linux.x86_64.tar.gz"}},
      {"href=\"orvix.1.3-" + std::string(33, '7') + "T1.linux.x86_64.tar.gz\"", "x86_64", {}},
      // A name cut short by another link: the scan starts again there.
      {"href=\"orvix.1.href=\"" + x86 + "\"", "x86_64", {x86}},
  };
  // Every case passes "linux" as the OS, so the expected error text always names linux and the
  // case's processor.
  for (const auto& c : cases) {
    auto names = extractFilenames(c.page, c.processor, "linux");
    if (c.want.empty()) {
      ASSERT_FALSE(names.ok()) << c.page;
      EXPECT_EQ(names.error().message(),
                "no matching files found for OS: linux and architecture: " + c.processor);
    } else {
      ASSERT_TRUE(names.ok()) << c.page << ": " << names.error().message();
      EXPECT_EQ(*names, c.want) << c.page;
    }
  }
}

// Pages built to be expensive for a backtracking matcher: long digit runs
// after a name's start, many starts, near-misses that end only at the last
// character. The scan ends with its answer instead of ending the process.
TEST(ExtractFilenames, HostilePagesEndWithAnAnswer) {
  const std::string x86 = "orvix.1.3-20241021T1621.linux.x86_64.tar.gz";
  const std::string long_run = "href=\"orvix.1." + std::string(30000, '1');
  std::string many_starts;
  for (int i = 0; i < 20000; ++i) many_starts += "href=\"orvix.1";
  // near_miss is well formed except for a 30000-digit run, past the 32-digit limit, so it must
  // fail only after a long scan, not match.
  const std::string near_miss =
      "href=\"orvix.1.3-" + std::string(30000, '2') + "T1.linux.x86_64.tar.gz\"";
  struct Case {
    std::string name, page;
    size_t want;  // names found
  };
  const std::vector<Case> cases = {
      {"long digit run", long_run, 0},
      {"long digit run, then a name", long_run + "\" href=\"" + x86 + "\"", 1},
      {"many starts", many_starts, 0},
      {"near miss", near_miss, 0},
      {"megabyte of digits", std::string(1 << 20, '9'), 0},
  };
  for (const auto& c : cases) {
    auto names = extractFilenames(c.page, "x86_64", "linux");
    // A failed call counts as zero names, so only the count is checked for each hostile page, not
    // the error text.
    EXPECT_EQ(names.ok() ? names->size() : 0u, c.want) << c.name;
  }
}

// The page is read up to 1 MiB; a longer one is refused with a clear error
// instead of being held in memory whole.
TEST(FetchDownloadsPage, ReadsUpToOneMebibyte) {
  DaemonSettings settings;
  DaemonState state;
  velk::testing::TestPeer peer;
  std::string body;
  // The handler captures body by reference and reads it at request time, so each fetch below sees
  // the size set just before it, after Start.
  peer.server().Get("/downloads/", [&body](const httplib::Request&, httplib::Response& reply) {
    reply.set_content(body, "text/html");
  });
  peer.Start();
  settings.cfg.OrvixServerURL = peer.URL("/");

  // A page of exactly kMaxDownloadsPage bytes comes back whole; one byte more turns the same fetch
  // into an EFBIG error whose text gives the limit.
  body = std::string(kMaxDownloadsPage, 'x');
  auto page = fetchDownloadsPage(settings);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->size(), kMaxDownloadsPage);

  body += "x";
  page = fetchDownloadsPage(settings);
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.error().Is(EFBIG)) << page.error().message();
  EXPECT_EQ(page.error().message(),
            "failed to read response body: the downloads page is larger than 1048576 bytes");
  settings.cfg.OrvixServerURL.clear();
}

// The check before a job starts never waits behind another maintenance
// job: while one runs, the check is skipped with one log line and asks the
// maker's server for nothing; with none running, it runs.
TEST(CheckForUpdateBeforeJob, SkippedWhileAnotherMaintenanceJobRuns) {
  DaemonSettings settings;
  DaemonState state;
  const std::string installed = "1.3-20241021T1621";
  velk::testing::TestPeer peer;
  std::atomic<int> pages{0};
  // The page offers only the installed version for this host's processor, and equal is not newer,
  // so a run of the check fetches once and returns ok without updating.
  const std::string page =
      "<a href=\"orvix." + installed + ".linux." + GetProcessorType() + ".tar.gz\">";
  peer.server().Get("/downloads/", [&](const httplib::Request&, httplib::Response& reply) {
    ++pages;
    reply.set_content(page, "text/html");
  });
  peer.Start();
  settings.cfg.OrvixServerURL = peer.URL("/");
  state.SetSimulatorVersion(installed);

  velk::testing::Gate release;
  std::atomic<bool> running{false};
  // The refresh thread holds state.maintenance with a job that blocks on release; the main thread
  // spins on running so the check below starts only once that job is inside RunInTurn.
  std::thread refresh([&] {
    (void)state.maintenance.RunInTurn([&] {
      running = true;
      release.Wait();
      return Error();
    });
  });
  while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    LogCapture log;
    auto asked = std::chrono::steady_clock::now();
    Error err = CheckForUpdateBeforeJob(settings, state);
    // Under two seconds means the check returned at once instead of queueing behind the held job.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(log.Texts(),
              std::vector<std::string>{"Update check skipped: another maintenance job is running"});
    EXPECT_EQ(pages, 0);
  }
  // Opening the gate lets the held job return; after join no maintenance job runs, so the next
  // check goes ahead and fetches the page exactly once.
  release.Open();
  refresh.join();

  Error err = CheckForUpdateBeforeJob(settings, state);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(pages, 1);
  settings.cfg.OrvixServerURL.clear();
}

// The version is the text between "orvix." and ".linux.". A leading path is ignored, and another
// OS word or prefix gives an empty string, as does an empty name.
TEST(ExtractVersionFromFilename, TextBetweenPrefixAndOsWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orvix.1.3-20241021T1621.linux.x86_64.tar.gz", "1.3-20241021T1621"},
      {"orvix.1.10-20250101T0000.linux.arm64.tar.gz", "1.10-20250101T0000"},
      {"x/orvix.1.3-1T1.linux.x86_64.tar.gz", "1.3-1T1"},
      {"orvix..linux.x86_64.tar.gz", ""},
      {"orvix.1.3-1T1.darwin.x86_64.tar.gz", ""},
      {"velk.1.3-1T1.linux.x86_64.tar.gz", ""},
      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(extractVersionFromFilename(name), want) << name;
}

// Order is plain byte-wise string order: "1.10-..." sorts below "1.9-..." because '1' < '9', so it
// is not newer. An empty installed version loses to a non-empty candidate, and an empty candidate
// is not newer.
TEST(IsNewerVersion, ComparesByteWiseAndLogsTheComparison) {
  struct Case {
    std::string installed, candidate;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1.3-20241021T1621", "1.3-20250101T0000", true},
      {"1.3-20250101T0000", "1.3-20241021T1621", false},
      {"1.3-20241021T1621", "1.3-20241021T1621", false},   // equal is not newer
      {"1.9-20240101T0000", "1.10-20250101T0000", false},  // no numeric reading
      {"", "1.3-20241021T1621", true},
      {"1.3-20241021T1621", "", false},
  };
  LogCapture log;
  for (const auto& c : cases) {
    EXPECT_EQ(isNewerVersion(c.installed, c.candidate), c.newer)
        << c.installed << " vs " << c.candidate;
  }
  auto texts = log.Texts();
  // Each call logs exactly one line; only the first is checked word for word.
  ASSERT_EQ(texts.size(), cases.size());
  EXPECT_EQ(texts[0],
            "Comparing current version: 1.3-20241021T1621 with new version: 1.3-20250101T0000");
}

// Both \n and \r\n endings are stripped, and a file without a final newline still yields its last
// line. An empty file or a lone newline gives an empty line.
TEST(ReadLastLineOfFile, LastLineWithoutItsEnding) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one\ntwo\nthree\n", "three"},
      {"one\ntwo\nthree", "three"},
      {"one\r\ntwo\r\n", "two"},
      {"", ""},
      {"\n", ""},
      {"only", "only"},
  };
  for (const auto& [content, want] : cases) {
    ASSERT_TRUE(WriteFile(dir / "log", content));
    auto line = readLastLineOfFile(dir / "log");
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(*line, want);
  }
  // A single 70 KiB line is refused rather than returned, and a missing file fails with ENOENT.
  ASSERT_TRUE(WriteFile(dir / "long", std::string(70 * 1024, 'x') + "\n"));
  EXPECT_FALSE(readLastLineOfFile(dir / "long").ok());
  auto missing = readLastLineOfFile(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ENOENT));
}

// A package as GNU tar makes it: orvix/linuxinstall.sh with `script`.
std::string MakePackage(const TempDir& dir, const std::string& name, const std::string& script) {
  // The script goes to orvix/linuxinstall.sh inside the archive, so unpacking puts an orvix
  // directory beside the package. The staging tree is removed, leaving only the .tar.gz.
  RunShell("mkdir -p " + ShellQuote(dir / "stage/orvix"));
  WriteFile(dir / "stage/orvix/linuxinstall.sh", script);
  RunShell("chmod 755 " + ShellQuote(dir / "stage/orvix/linuxinstall.sh") + " && tar czf " +
           ShellQuote(dir / name) + " -C " + ShellQuote(dir / "stage") + " orvix && rm -rf " +
           ShellQuote(dir / "stage"));
  return dir / name;
}

// The whole package passes. Each damaged copy must fail with a message that begins "installer
// package <path> is damaged: ".
TEST(CheckInstallerPackage, AcceptsOnlyAWholeGzipTar) {
  TempDir dir;
  std::string whole = MakePackage(dir, "whole.tar.gz", "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(checkInstallerPackage(whole).ok());

  std::string content = ReadFile(whole);
  ASSERT_GT(content.size(), 40u);
  struct Case {
    std::string name, content;
  };
  // Cutting 10 bytes removes the 8-byte gzip trailer and part of the compressed data; half, an
  // HTML page, empty and zero-filled files cover other bad downloads.
  const std::vector<Case> damaged = {
      {"cut.tar.gz", content.substr(0, content.size() - 10)},  // trailer missing
      {"half.tar.gz", content.substr(0, content.size() / 2)},
      {"page.tar.gz", "<html><body><h1>404 Not Found</h1></body></html>\n"},
      {"empty.tar.gz", ""},
      {"plain.tar.gz", std::string(1024, '\0')},
  };
  for (const auto& c : damaged) {
    ASSERT_TRUE(WriteFile(dir / c.name, c.content));
    Error err = checkInstallerPackage(dir / c.name);
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.message().rfind("installer package " + (dir / c.name) + " is damaged: ", 0), 0u)
        << err.message();
  }
  // A whole gzip stream that holds no tar archive.
  RunShell("printf 'not a tar archive' | gzip > " + ShellQuote(dir / "text.tar.gz"));
  EXPECT_FALSE(checkInstallerPackage(dir / "text.tar.gz").ok());
}

std::string CurrentDir() {
  char buf[4096];
  // Gives an empty string when getcwd fails, for instance when the path does not fit in buf.
  return getcwd(buf, sizeof buf) ? buf : "";
}

// The script writes its working directory and arguments one level up. The test expects dir/orvix,
// the single argument -v, and the daemon's own working directory restored afterwards.
TEST(RunOrvixInstaller, RunsTheScriptInTheUnpackedDirectoryOnly) {
  DaemonSettings settings;
  DaemonState state;
  TempDir dir;
  MakePackage(dir, "orvix.1.3-1T1.linux.x86_64.tar.gz",
              "#!/bin/sh\npwd > ../installer-cwd\necho \"$@\" > ../installer-args\n"
              "echo 'step one' > ../orvixinstall.log\n");
  std::string before = CurrentDir();
  LogCapture log;
  Error err = runOrvixInstaller(settings, state, dir.path(), "orvix.1.3-1T1.linux.x86_64.tar.gz");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(dir / "installer-cwd"), dir / "orvix\n");
  EXPECT_EQ(ReadFile(dir / "installer-args"), "-v\n");
  EXPECT_EQ(CurrentDir(), before);
  auto texts = log.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "installScript = ./linuxinstall.sh"),
            texts.end());
}

// Exit status 3 becomes the error text, and the last line of ../orvixinstall.log reaches the log.
// The working directory is restored and the unpacked script is left in place.
TEST(RunOrvixInstaller, FailingScriptLogsTheLastLineOfItsLog) {
  DaemonSettings settings;
  DaemonState state;
  TempDir dir;
  MakePackage(dir, "p.tar.gz",
              "#!/bin/sh\nprintf 'first\\nERROR: disk full\\n' > ../orvixinstall.log\nexit 3\n");
  std::string before = CurrentDir();
  LogCapture log;
  Error err = runOrvixInstaller(settings, state, dir.path(), "p.tar.gz");
  EXPECT_EQ(err.message(), "command run and returned this error: exit status 3");
  EXPECT_EQ(CurrentDir(), before);
  auto texts = log.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "last line of log file: ERROR: disk full"),
            texts.end());
  EXPECT_TRUE(velk::testing::Exists(dir / "orvix/linuxinstall.sh"));
}

// A non-archive fails at extraction with tar's exit status in the message. An archive that unpacks
// to "other" instead of "orvix" fails when changing into dir/orvix.
TEST(RunOrvixInstaller, ExtractionAndMissingDirectoryFailures) {
  DaemonSettings settings;
  DaemonState state;
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "page.tar.gz", "<html>404</html>"));
  Error err = runOrvixInstaller(settings, state, dir.path(), "page.tar.gz");
  EXPECT_EQ(err.message().rfind("failed to extract installer: exit status ", 0), 0u)
      << err.message();

  RunShell("mkdir -p " + ShellQuote(dir / "stage/other") + " && tar czf " +
           ShellQuote(dir / "other.tar.gz") + " -C " + ShellQuote(dir / "stage") + " other");
  err = runOrvixInstaller(settings, state, dir.path(), "other.tar.gz");
  EXPECT_EQ(err.message(), "failed to change directory to " + (dir / "orvix") + ": chdir " +
                               (dir / "orvix") + ": no such file or directory");
}

TEST(RemoveOldOrvixInstallerFiles, RemovesTheDirectoryAndMatchingPackagesOnly) {
  DaemonSettings settings;
  DaemonState state;
  TempDir dir;
  settings.update.leftoverDir = dir / "orvix";
  settings.update.leftoverPattern = dir / "orvix*.gz";
  RunShell("mkdir -p " + ShellQuote(dir / "orvix/sub"));
  for (const char* name : {"orvix.1.tar.gz", "orvix.gz", "keep.tar.gz", "orvix.txt"}) {
    ASSERT_TRUE(WriteFile(dir / name, "x"));
  }
  EXPECT_TRUE(removeOldOrvixInstallerFiles(settings).ok());
  EXPECT_FALSE(velk::testing::Exists(dir / "orvix"));
  EXPECT_FALSE(velk::testing::Exists(dir / "orvix.1.tar.gz"));
  EXPECT_FALSE(velk::testing::Exists(dir / "orvix.gz"));
  EXPECT_TRUE(velk::testing::Exists(dir / "keep.tar.gz"));
  EXPECT_TRUE(velk::testing::Exists(dir / "orvix.txt"));
  EXPECT_TRUE(removeOldOrvixInstallerFiles(settings).ok());  // nothing left: no error
}

}  // namespace
}  // namespace velk::vexd
