/*
 * Tests ReadProcessStats against a fake /proc tree laid out in a temporary directory and against
 * the real /proc of the running test, then checks the text ProcessExposition writes. FakeProc
 * holds the contents of each file, Lay writes them under a root, and each case reads them back
 * with a fixed tick rate and page size, so the expected values can be worked out by hand. An empty
 * string in FakeProc leaves that file out, which drives the missing-file error case.
 */
#include "vexd/process_metrics.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/fd.h"
#include "vexd_test_support.h"

namespace velk::vexd::metrics {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Ticks per second and page size passed to ReadProcessStats, so the numbers below are exact: 5000
// start ticks is 50 seconds.
constexpr long kTicks = 100;
constexpr long kPage = 4096;

// A /proc/<pid>/stat line: pid, the command name in parentheses, then
// fields 3 to 52 all "0" except those given (proc(5) numbering).
std::string StatLine(const std::string& comm, uint64_t utime, uint64_t stime, uint64_t start_ticks,
                     uint64_t rss_pages) {
  // Index i holds field i; entries 0 to 2 are never printed, as the pid and name are written
  // directly and the loop starts at 3.
  std::vector<std::string> fields(53, "0");
  fields[3] = "S";
  fields[14] = std::to_string(utime);
  fields[15] = std::to_string(stime);
  fields[22] = std::to_string(start_ticks);
  fields[24] = std::to_string(rss_pages);
  std::string line = "4321 (" + comm + ")";
  for (size_t i = 3; i < fields.size(); ++i) line += " " + fields[i];
  return line + "\n";
}

// A limits table whose "Max open files" row has `soft` as its soft limit; the hard limit and the
// other rows are fixed.
std::string Limits(const std::string& soft) {
  return "Limit                     Soft Limit           Hard Limit           Units     \n"
         "Max cpu time              unlimited            unlimited            seconds   \n"
         "Max open files            " +
         soft +
         "                 524288               files     \n"
         "Max locked memory         8388608              8388608              bytes     \n";
}

// A fake /proc: <root>/stat, <root>/self/{stat,limits,fd/}.
struct FakeProc {
  std::string stat = StatLine("vexd", 250, 150, 5000, 300);
  // The btime line is the base the start ticks are added to: 1700000000 + 50 seconds gives the
  // expected 1700000050.
  std::string boot = "cpu  1 2 3 4\nbtime 1700000000\nprocesses 99\n";
  std::string limits = Limits("1024");
  // Number of empty entries made in self/fd; open_fds is expected to equal it.
  int fds = 4;
};

void Lay(const std::string& root, const FakeProc& proc) {
  if (!proc.stat.empty()) WriteFile(root + "/self/stat", proc.stat);
  if (!proc.boot.empty()) WriteFile(root + "/stat", proc.boot);
  if (!proc.limits.empty()) WriteFile(root + "/self/limits", proc.limits);
  // The fd directory is created even when fds is 0, so the fresh case reads zero open descriptors
  // instead of failing.
  std::filesystem::create_directories(root + "/self/fd");
  for (int fd = 0; fd < proc.fds; ++fd) WriteFile(root + "/self/fd/" + std::to_string(fd), "");
}

TEST(ReadProcessStats, ReadsTheKernelsFiles) {
  const double inf = std::numeric_limits<double>::infinity();
  FakeProc plain;
  FakeProc odd_name = plain;
  // A name holding ") (" and extra fields must still give the plain results, so fields are counted
  // only after the name's real closing parenthesis.
  odd_name.stat = StatLine("a) (S 1 2 (b", 250, 150, 5000, 300);
  FakeProc unlimited = plain;
  // "unlimited" in the soft column is expected to read as an infinite max_fds.
  unlimited.limits = Limits("unlimited");
  FakeProc fresh = plain;
  fresh.stat = StatLine("vexd", 0, 0, 123, 0);
  fresh.fds = 0;
  // Expected values, traced: start 1700000000 + 5000/100 = 1700000050, memory 300 pages × 4096
  // bytes, CPU (250 + 150)/100 = 4.0 seconds; the fresh case gives 1700000000 + 123/100 =
  // 1700000001.23.
  const struct {
    const char* name;
    FakeProc proc;
    ProcessStats want;
  } cases[] = {
      {"plain", plain, {1700000050, 300 * kPage, 4.0, 4, 1024}},
      {"command name with blanks and parentheses",
       odd_name,
       {1700000050, 300 * kPage, 4.0, 4, 1024}},
      {"no limit on open files", unlimited, {1700000050, 300 * kPage, 4.0, 4, inf}},
      {"nothing used yet", fresh, {1700000001.23, 0, 0, 0, 1024}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Lay(dir.path(), c.proc);
    auto stats = ReadProcessStats(dir.path(), kTicks, kPage);
    ASSERT_TRUE(stats.ok()) << c.name << ": " << stats.error().message();
    EXPECT_DOUBLE_EQ(stats->start_time_seconds, c.want.start_time_seconds) << c.name;
    EXPECT_EQ(stats->resident_memory_bytes, c.want.resident_memory_bytes) << c.name;
    EXPECT_DOUBLE_EQ(stats->cpu_seconds, c.want.cpu_seconds) << c.name;
    EXPECT_EQ(stats->open_fds, c.want.open_fds) << c.name;
    EXPECT_EQ(stats->max_fds, c.want.max_fds) << c.name;
  }
}

TEST(ReadProcessStats, NamesTheFileThatIsMissingOrMalformed) {
  FakeProc no_btime;
  no_btime.boot = "cpu  1 2 3 4\nprocesses 99\n";
  FakeProc short_stat;
  short_stat.stat = "4321 (vexd) S 1 2 3\n";
  FakeProc no_parens;
  no_parens.stat = "4321 vexd S 1 2 3\n";
  FakeProc bad_time;
  bad_time.stat = StatLine("vexd", 250, 150, 5000, 300);
  // Turns the utime field into "2x0", which is not a number.
  bad_time.stat.replace(bad_time.stat.find(" 250 "), 5, " 2x0 ");
  FakeProc no_limit;
  no_limit.limits = "Limit   Soft Limit   Hard Limit   Units\n";
  FakeProc no_limits_file;
  // Empty, so Lay writes no limits file and the read fails with ENOENT instead of EBADMSG.
  no_limits_file.limits.clear();
  const struct {
    const char* name;
    FakeProc proc;
    int kind;
    const char* file;   // the path in the message, below the root
    const char* cause;  // the end of the message
  } cases[] = {
      {"no btime", no_btime, EBADMSG, "/stat", "no btime line"},
      {"short stat", short_stat, EBADMSG, "/self/stat", "too few fields"},
      {"no command name", no_parens, EBADMSG, "/self/stat", "no command name in parentheses"},
      {"a time that is no number", bad_time, EBADMSG, "/self/stat",
       "a time or size field is not a number"},
      {"no open-files limit", no_limit, EBADMSG, "/self/limits", "no \"Max open files\" limit"},
      {"no limits file", no_limits_file, ENOENT, "/self/limits", "no such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Lay(dir.path(), c.proc);
    auto stats = ReadProcessStats(dir.path(), kTicks, kPage);
    ASSERT_FALSE(stats.ok()) << c.name;
    EXPECT_TRUE(stats.error().Is(c.kind)) << c.name << ": " << stats.error().message();
    // Each message names the full path of the bad file and ends with the cause.
    EXPECT_THAT(stats.error().message(), ::testing::HasSubstr(dir.path() + c.file)) << c.name;
    EXPECT_THAT(stats.error().message(), ::testing::EndsWith(c.cause)) << c.name;
  }
}

// The running test process, read from the real /proc.
TEST(ReadProcessStats, TheRunningProcessLooksSane) {
  auto before = ReadProcessStats();
  ASSERT_TRUE(before.ok()) << before.error().message();
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The test process started no later than a second from now, allowing for rounding, and less than
  // an hour ago.
  EXPECT_LE(before->start_time_seconds, now + 1);
  EXPECT_GT(before->start_time_seconds, now - 3600) << "the test started over an hour ago";
  // A loaded test binary is expected to hold more than 1 MiB resident.
  EXPECT_GT(before->resident_memory_bytes, 1u << 20);
  EXPECT_GE(before->cpu_seconds, 0);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // max_fds must match the soft limit getrlimit reports, infinite when that limit is
  // RLIM_INFINITY.
  if (limit.rlim_cur == RLIM_INFINITY) {
    EXPECT_TRUE(std::isinf(before->max_fds));
  } else {
    EXPECT_EQ(before->max_fds, static_cast<double>(limit.rlim_cur));
  }

  // Three more descriptors are three more counted; some CPU time is spent.
  std::vector<Fd> opened;
  // Kept in the vector so all three stay open until after the second read.
  for (int i = 0; i < 3; ++i) opened.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // volatile keeps the busy loop from being optimised away, so about 100 ms of CPU time is really
  // spent.
  volatile uint64_t sum = 0;
  auto spin_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < spin_until) sum = sum + 1;
  auto after = ReadProcessStats();
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->open_fds, before->open_fds + 3);
  EXPECT_GT(after->cpu_seconds, before->cpu_seconds);
  // A process's start time does not change, so two reads must agree exactly.
  EXPECT_EQ(after->start_time_seconds, before->start_time_seconds);
}

TEST(ProcessExposition, WritesTheFiveFamilies) {
  const struct {
    ProcessStats stats;
    const char* max_fds;
  } cases[] = {
      {{1700000001.25, 8192, 4.5, 12, 1024}, "1024"},
      {{1700000001.25, 8192, 4.5, 12, std::numeric_limits<double>::infinity()}, "+Inf"},
  };
  for (const auto& c : cases) {
    // Each stat becomes a HELP line, a TYPE line and a sample in Prometheus text format, and an
    // infinite max_fds is written as "+Inf".
    EXPECT_EQ(ProcessExposition(c.stats),
              "# HELP process_start_time_seconds Start time of the process since unix epoch in "
              "seconds.\n"
              "# TYPE process_start_time_seconds gauge\n"
              "process_start_time_seconds 1700000001.25\n"
              "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
              "# TYPE process_resident_memory_bytes gauge\n"
              "process_resident_memory_bytes 8192\n"
              "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
              "# TYPE process_cpu_seconds_total counter\n"
              "process_cpu_seconds_total 4.5\n"
              "# HELP process_open_fds Number of open file descriptors.\n"
              "# TYPE process_open_fds gauge\n"
              "process_open_fds 12\n"
              "# HELP process_max_fds Maximum number of open file descriptors.\n"
              "# TYPE process_max_fds gauge\n"
              "process_max_fds " +
                  std::string(c.max_fds) + "\n");
  }
}

}  // namespace
}  // namespace velk::vexd::metrics
