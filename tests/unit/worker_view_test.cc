/*
 * Tests the worker view. workerRow turns one fetch result into a row, summarizePool totals rows,
 * and diskSizeText formats byte counts. renderWorkerTable draws a boxed table followed by a pool
 * line, and workersJson builds one JSON document. pollWorkers and listWorkers join the address
 * list, the fetches and the output. LocalZone pins TZ for tests whose expected times are local,
 * and StdoutCapture checks what the list calls print to stdout and stderr.
 */
#include "vkc/worker_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/text_width.h"
#include "stdout_capture.h"
#include "temp_dir.h"

namespace velk::vkc {
namespace {

// Sets the process's zone for one test.
class LocalZone {
 public:
  // Records whether TZ was set and its value, then sets TZ and calls tzset so local time
  // conversions use it at once. The destructor restores or unsets TZ and calls tzset again, so
  // later tests see the old zone.
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

const std::string kBusyPage =
    "vexd_start_time_seconds 1729527700\n"
    "vexd_simulations_running 1\n"
    "vexd_simulations_max 4\n"
    "vexd_booking_paused 0\n"
    "vexd_installation_pending 0\n"
    "vexd_disk_low 0\n"
    "vexd_simulator_info{version=\"1.3-20241021T1621\"} 1\n"
    "vexd_disk_free_bytes 53687091200\n"
    "vexd_last_booking_attempt_timestamp_seconds 1729613080\n";

// Appended lines override earlier ones, as the pool test shows: b's appended running 2 replaces
// the page's 1.
std::string page(const std::string& extra) { return kBusyPage + extra; }

// The state is the first set flag in the order paused, install pending, low disk, otherwise up. A
// fetch error, or a page the parser refuses, gives down with that message as the reason and no
// metrics.
TEST(WorkerRow, StateFromTheFlagsOrDownWithTheReason) {
  struct Case {
    Result<std::string> fetched;
    std::string state, reason;
  } const cases[] = {
      {kBusyPage, "up", ""},
      {page("vexd_booking_paused 1\nvexd_installation_pending 1\nvexd_disk_low 1\n"), "paused", ""},
      {page("vexd_installation_pending 1\nvexd_disk_low 1\n"), "install pending", ""},
      {page("vexd_disk_low 1\n"), "low disk", ""},
      {Error(ETIMEDOUT, "timed out"), "down", "timed out"},
      {Error(ECONNREFUSED, "connection refused"), "down", "connection refused"},
      {std::string("<html>hello</html>\n"), "down", "not metrics: line 1"},
      {std::string("node_load1 3\n"), "down", "no vexd metrics"},
  };
  for (const Case& c : cases) {
    WorkerRow row = workerRow("w1:9251", c.fetched);
    EXPECT_EQ(row.address, "w1:9251");
    EXPECT_EQ(row.state, c.state) << c.reason;
    EXPECT_EQ(row.reason, c.reason);
    if (c.state == "down") {
      EXPECT_FALSE(row.metrics.running.has_value());
    }
  }
}

TEST(SummarizePool, CountsAnsweringWorkersAndTheirSlots) {
  std::vector<WorkerRow> rows = {
      workerRow("a:1", kBusyPage),                                                    // 1/4
      workerRow("b:1", page("vexd_simulations_running 2\nvexd_booking_paused 1\n")),  // 2/4
      workerRow("c:1", Error(ETIMEDOUT, "timed out")),
      workerRow("d:1", std::string("vexd_simulations_running 1\n")),  // 1/- (no maximum)
  };
  // a is 1/4 and b is 2/4, since paused still counts. d has 1 and no maximum, and c is down and
  // adds nothing. Busy is 1 + 2 + 1 = 4 and total is 4 + 4 = 8, so d raises busy but not total.
  PoolSummary sum = summarizePool(rows);
  EXPECT_EQ(sum.workers, 4u);
  EXPECT_EQ(sum.up, 3u);
  EXPECT_EQ(sum.slots_busy, 4);
  EXPECT_EQ(sum.slots_total, 8);
}

TEST(DiskSizeText, BinaryUnitsWithOneDecimal) {
  struct Case {
    uint64_t bytes;
    std::string want;
  } const cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {53687091200, "50.0 GiB"},
      {(1ull << 40) - (1ull << 20), "1.0 TiB"},  // 1023.999 GiB rounds up a unit
      {UINT64_MAX, "16.0 EiB"},
  };
  // Divides by 1024 while the value is 1024 or more, then shows one decimal, though plain bytes
  // get none. So 1536 gives 1.5 KiB, 50 × 2^30 gives 50.0 GiB, and UINT64_MAX, just under 2^64,
  // gives 16.0 EiB. The unit is picked after rounding, so 1023.999 GiB shows as 1.0 TiB.
  for (const Case& c : cases) EXPECT_EQ(diskSizeText(c.bytes), c.want) << c.bytes;
}

TEST(RenderWorkerTable, RowsInTheGivenOrderAndTheSumBelow) {
  LocalZone utc("UTC");
  std::vector<WorkerRow> rows = {
      workerRow("w1:9251", kBusyPage),
      workerRow("w2.example:9251", Error(ETIMEDOUT, "timed out")),
      workerRow("w3:9251", std::string("vexd_simulations_running 0\n")),
  };
  // Unknown values print as -, and a running count without a maximum prints as 0/-. The pool line
  // counts w1 and w3 as up but sums only w1's 1/4, because w3 has no maximum.
  const std::string table = renderWorkerTable(rows);
  const std::string want =
      "┌────────────────────────┬───────────────┬───────┬────────────────────┬───────────────────┬"
      "───────────────────┬──────────┬────────────────────┐\n"
      "│Host                    │State          │Sims   │Simulator           │Last booking       │"
      "Up since           │Free disk │Reason              │\n"
      "├────────────────────────┼───────────────┼───────┼────────────────────┼───────────────────┼"
      "───────────────────┼──────────┼────────────────────┤\n"
      "│w1:9251                 │up             │1/4    │1.3-20241021T1621   │2024-10-22 16:04:40│"
      "2024-10-21 16:21:40│50.0 GiB  │                    │\n"
      "│w2.example:9251         │down           │-      │-                   │-                  │"
      "-                  │-         │timed out           │\n"
      "│w3:9251                 │up             │0/-    │-                   │-                  │"
      "-                  │-         │                    │\n"
      "└────────────────────────┴───────────────┴───────┴────────────────────┴───────────────────┴"
      "───────────────────┴──────────┴────────────────────┘\n"
      "Pool: 2 of 3 workers up, 1/4 slots busy\n";
  EXPECT_EQ(table, want);
}

TEST(RenderWorkerTable, TimesAreShownInTheLocalZone) {
  LocalZone zone("UTC+7");  // POSIX sign: seven hours behind UTC
  const std::string table = renderWorkerTable({workerRow("w1:9251", kBusyPage)});
  EXPECT_NE(table.find("│2024-10-22 09:04:40│2024-10-21 09:21:40│"), std::string::npos) << table;
}

// A worker's texts cannot move the cursor or retitle the terminal, and
// long ones are cut to their columns: every line keeps the table's width.
TEST(RenderWorkerTable, WorkerTextsAreEscapedAndFitted) {
  LocalZone utc("UTC");
  std::vector<WorkerRow> rows = {
      workerRow("w1:9251", page("vexd_simulator_info{version=\"\x1b]0;owned\x07\"} 1\n")),
      workerRow("a-very-long-worker-name.rack-7.example.org:9251",
                Error(EPROTO, "HTTP 500 \x1b[2JOops")),
      workerRow("w3:9251", Error(EPROTO, "HTTP 500 Internal Server Error, long")),
  };
  // Escape and bell bytes in worker texts are replaced, and the printable rest is kept. Over-long
  // cells keep a head and a tail around an ellipsis and leave one padding column: 23 of 24 for the
  // host, 19 of 20 for the reason.
  const std::string table = renderWorkerTable(rows);
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_EQ(table.find('\x07'), std::string::npos);
  EXPECT_NE(table.find("\xEF\xBF\xBD]0;owned\xEF\xBF\xBD"), std::string::npos) << table;
  EXPECT_NE(table.find("\xEF\xBF\xBD[2JOops"), std::string::npos) << table;
  EXPECT_NE(table.find("│a-very-long…le.org:9251 │"), std::string::npos) << table;
  EXPECT_NE(table.find("│HTTP 500 …ror, long │"), std::string::npos) << table;
  size_t start = 0;
  int lines = 0;
  // Seven lines form the box: top, header, separator, three rows and bottom. Their cells are
  // 24+15+7+20+19+19+10+20 = 134 characters, plus 9 rules, for 143. CharCount counts characters,
  // not bytes, because box and ellipsis characters take several bytes.
  while (lines < 7) {
    size_t end = table.find('\n', start);
    EXPECT_EQ(CharCount(std::string_view(table).substr(start, end - start)), 143u)
        << table.substr(start, end - start);
    start = end + 1;
    lines++;
  }
}

TEST(WorkersJson, OneDocumentWithNullsForWhatIsNotKnown) {
  std::vector<WorkerRow> rows = {
      workerRow("w1:9251", kBusyPage),
      workerRow("w2:9251", Error(ETIMEDOUT, "timed out")),
  };
  // Times are written in UTC with a Z suffix, so this test needs no LocalZone. A down row keeps
  // every field as null, and an empty list still yields a pool object of zeros.
  EXPECT_EQ(workersJson(rows).dump(),
            R"({"workers":[)"
            R"({"address":"w1:9251","state":"up","reason":null,"simulations_running":1,)"
            R"("simulations_max":4,"simulator_version":"1.3-20241021T1621",)"
            R"("last_booking_attempt":"2024-10-22T16:04:40Z","up_since":"2024-10-21T16:21:40Z",)"
            R"("disk_free_bytes":53687091200},)"
            R"({"address":"w2:9251","state":"down","reason":"timed out",)"
            R"("simulations_running":null,"simulations_max":null,"simulator_version":null,)"
            R"("last_booking_attempt":null,"up_since":null,"disk_free_bytes":null}],)"
            R"("pool":{"workers":2,"up":1,"slots_busy":1,"slots_total":4}})");
  EXPECT_EQ(workersJson({}).dump(),
            R"({"workers":[],"pool":{"workers":0,"up":0,"slots_busy":0,"slots_total":0}})");
}

TEST(PollWorkers, ABadAddressIsADownRowAndIsNotAsked) {
  // w1 lacks a port and user@w2:9251 contains @, so MetricsURL refuses both. The rows keep the
  // input order and the address as given.
  std::vector<WorkerRow> rows = pollWorkers({"w1", "user@w2:9251"}, FetchLimits{});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].address, "w1");
  EXPECT_EQ(rows[0].state, "down");
  EXPECT_EQ(rows[0].reason, "bad address");
  EXPECT_EQ(rows[1].reason, "bad address");
}

TEST(ListWorkers, SaysWhereTheListComesFromWhenThereIsNone) {
  velk::testing::TempDir dir;
  velk::testing::WriteFile(dir / "empty", "# nobody yet\n");
  struct Case {
    std::string file;
    std::string want;
  } const cases[] = {
      {"", "No workers listed: set Workers in ~/.vkcrc or give -workers FILE\n"},
      {dir / "missing",
       "Error reading workers file: open " + (dir / "missing") + ": no such file or directory\n"},
      {dir / "empty", "No workers listed in " + (dir / "empty") + "\n"},
  };
  // An empty workers_file with no Workers gives the hint, a missing file gives the read error, and
  // a file of only comments is named. The table form prints to stdout. The JSON form prints the
  // same text to stderr, leaves stdout empty and returns false.
  for (const Case& c : cases) {
    App app;
    app.Workers = {};
    app.workers_file = c.file;
    velk::testing::StdoutCapture out;
    listWorkers(app);
    EXPECT_EQ(out.Finish(), c.want);

    velk::testing::StdoutCapture json_out;
    velk::testing::StdoutCapture json_err(STDERR_FILENO);
    EXPECT_FALSE(listWorkersJson(app));
    EXPECT_EQ(json_err.Finish(), c.want);
    EXPECT_EQ(json_out.Finish(), "");
  }
}

// The file of the workers option replaces the Workers setting.
TEST(ListWorkers, TheWorkersFileWinsOverTheSetting) {
  velk::testing::TempDir dir;
  velk::testing::WriteFile(dir / "pool", "127.0.0.1:1\n");
  App app;
  app.Workers = {"127.0.0.2:1"};
  app.workers_file = dir / "pool";
  // A 1 ms deadline keeps the poll of the listed worker short. Only the address taken from the
  // file may appear in the document.
  app.worker_deadline = std::chrono::milliseconds(1);
  velk::testing::StdoutCapture out;
  ASSERT_TRUE(listWorkersJson(app));
  const std::string doc = out.Finish();
  EXPECT_NE(doc.find(R"("address":"127.0.0.1:1")"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("127.0.0.2"), std::string::npos) << doc;
}

}  // namespace
}  // namespace velk::vkc
