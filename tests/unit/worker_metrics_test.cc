/*
 * Tests ParseWorkerMetrics, which reads a text-format metrics page into WorkerMetrics and fills
 * only the vexd families the view uses. A missing family leaves its field unset or false. The
 * cases cover a full daemon page, a page lacking families, the syntax forms that must be accepted,
 * and pages that must be refused. Refusals come as no vexd metrics, not metrics or bad value, with
 * a line number where one applies, always under EINVAL. Multi-megabyte input must still be
 * handled.
 */
#include "vkc/worker_metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::vkc {
namespace {

// A page as a daemon writes it, the families the view reads among others.
const std::string kDaemonPage =
    "# HELP vexd_build_info Version of this daemon, as a label; always 1.\n"
    "# TYPE vexd_build_info gauge\n"
    "vexd_build_info{version=\"1.3-2024-10-21 09:02:11\"} 1\n"
    "# TYPE vexd_start_time_seconds gauge\n"
    "vexd_start_time_seconds 1729527700\n"
    "vexd_simulations_running 1\n"
    "vexd_simulations_max 4\n"
    "vexd_booking_paused 0\n"
    "vexd_installation_pending 1\n"
    "vexd_disk_low 0\n"
    "vexd_min_free_disk_bytes 0\n"
    "vexd_simulator_info{version=\"1.3-20241021T1621\"} 1\n"
    "vexd_disk_free_bytes 53687091200\n"
    "vexd_booking_attempts_total{outcome=\"job\"} 3\n"
    "vexd_archive_build_seconds_sum 0.250000000\n"
    "vexd_last_booking_attempt_timestamp_seconds 1729613080\n"
    "vexd_last_job_started_timestamp_seconds 0.000000000\n"
    "process_max_fds +Inf\n";

// Other families, such as build info and process_max_fds with +Inf, are skipped without checking
// their values. The gauges that are read become counts, flags, seconds, text and bytes.
TEST(ParseWorkerMetrics, ReadsTheGaugesOfADaemonsPage) {
  Result<WorkerMetrics> m = ParseWorkerMetrics(kDaemonPage);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->running, 1);
  EXPECT_EQ(m->max, 4);
  EXPECT_FALSE(m->paused);
  EXPECT_TRUE(m->install_pending);
  EXPECT_FALSE(m->disk_low);
  EXPECT_EQ(m->started, 1729527700);
  EXPECT_EQ(m->last_booking, 1729613080);
  EXPECT_EQ(m->simulator, "1.3-20241021T1621");
  EXPECT_EQ(m->disk_free_bytes, 53687091200u);
}

TEST(ParseWorkerMetrics, WhatAPageLeavesOutIsUnknown) {
  // An older daemon: no simulator or disk families, no booking yet.
  Result<WorkerMetrics> m = ParseWorkerMetrics(
      "vexd_simulations_running 0\nvexd_last_booking_attempt_timestamp_seconds 0\n"
      "# TYPE vexd_simulator_info gauge\n");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->running, 0);
  EXPECT_FALSE(m->max.has_value());
  EXPECT_FALSE(m->started.has_value());
  // The page's timestamp of 0 yields an empty last_booking rather than zero, and a TYPE comment
  // alone does not make the simulator known.
  EXPECT_FALSE(m->last_booking.has_value());
  EXPECT_FALSE(m->simulator.has_value());
  EXPECT_FALSE(m->disk_free_bytes.has_value());
  EXPECT_FALSE(m->paused || m->install_pending || m->disk_low);
}

// The cases cover escaped quote, backslash and newline in a label value, spaces around labels with
// a trailing comma, a timestamp after the value, a tab separator, blank and comment lines, a
// missing final break, and an exponent value.
TEST(ParseWorkerMetrics, TakesEveryFormOfTheTextFormat) {
  struct Case {
    std::string page;
    std::string version;
  } const cases[] = {
      {"vexd_simulator_info{version=\"a\\\"b\\\\c\\nd\"} 1\n", "a\"b\\c\nd"},
      {"vexd_simulator_info{ os = \"linux\" , version=\"v\", } 1 1729527700000\n", "v"},
      {"vexd_simulator_info{version=\"v\"}\t1\n\n# comment\n", "v"},
      {"vexd_simulator_info{version=\"v\"} 1e0", "v"},  // no final line break
  };
  for (const Case& c : cases) {
    Result<WorkerMetrics> m = ParseWorkerMetrics(c.page);
    ASSERT_TRUE(m.ok()) << c.page << ": " << m.error().message();
    EXPECT_EQ(m->simulator, c.version) << c.page;
  }
}

// Lines that break the format give not metrics, while well-formed lines whose value the field
// cannot hold give bad value. Such values include a negative count, a fraction, NaN, an infinity,
// out-of-range seconds, or a flag other than 0 or 1. Lowercase inf fails as syntax, while NaN and
// +Inf parse and then fail as values.
TEST(ParseWorkerMetrics, RefusesWhatIsNotAVexdPage) {
  struct Case {
    std::string page;
    std::string message;
  } const cases[] = {
      {"", "no vexd metrics"},
      {"# HELP only comments\n", "no vexd metrics"},
      {"node_load1 0.5\n", "no vexd metrics"},
      {"<html><body>It works!</body></html>\n", "not metrics: line 1"},
      {"vexd_simulations_running 1\nhello\n", "not metrics: line 2"},
      {"vexd_simulations_running\n", "not metrics: line 1"},
      {"vexd_simulations_running one\n", "not metrics: line 1"},
      {"vexd_simulations_running 1 2 3\n", "not metrics: line 1"},
      {"vexd_simulations_running 1 12.5\n", "not metrics: line 1"},
      {"vexd_simulations_running inf\n", "not metrics: line 1"},
      {"vexd_simulator_info{version=\"v} 1\n", "not metrics: line 1"},
      {"vexd_simulator_info{version=v} 1\n", "not metrics: line 1"},
      {"vexd_simulator_info{a:b=\"v\"} 1\n", "not metrics: line 1"},
      {"vexd_simulator_info{version=\"v\" 1\n", "not metrics: line 1"},
      {"vexd_simulator_info{version=\"\\u001b\"} 1\n", "not metrics: line 1"},
      {"1vexd 1\n", "not metrics: line 1"},
      {"vexd_simulations_running 1\r\n", "not metrics: line 1"},
      {"vexd_simulations_running -1\n", "bad value: line 1"},
      {"vexd_simulations_max 1.5\n", "bad value: line 1"},
      {"vexd_simulations_max NaN\n", "bad value: line 1"},
      {"vexd_disk_free_bytes +Inf\n", "bad value: line 1"},
      {"vexd_start_time_seconds 1e300\n", "bad value: line 1"},
      {"vexd_booking_paused 2\n", "bad value: line 1"},
  };
  for (const Case& c : cases) {
    Result<WorkerMetrics> m = ParseWorkerMetrics(c.page);
    ASSERT_FALSE(m.ok()) << c.page;
    EXPECT_EQ(m.error().message(), c.message) << c.page;
    EXPECT_TRUE(m.error().Is(EINVAL));
  }
}

// A page of a few MiB that is one long line, or very many labels, is read
// in one pass; a bad byte at its end is still found.
TEST(ParseWorkerMetrics, LongPagesAreReadInOnePass) {
  // The wanted version label comes after 200000 others on one line, so a scan that restarts per
  // label would be far too slow.
  std::string labels = "vexd_simulator_info{";
  for (int i = 0; i < 200000; ++i) labels += "l" + std::to_string(i) + "=\"x\",";
  labels += "version=\"v\"} 1\n";
  Result<WorkerMetrics> m = ParseWorkerMetrics(labels);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->simulator, "v");

  std::string page;
  for (int i = 0; i < 100000; ++i) page += "vexd_simulations_running 3\n";
  page += std::string(4 << 20, 'x');
  m = ParseWorkerMetrics(page);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "not metrics: line 100001");
}

}  // namespace
}  // namespace velk::vkc
