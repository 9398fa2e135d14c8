/*
 * Tests the client's queue listing from text fitting up to the network. truncateMiddle fits a
 * value to a column by characters, renderQueueTable draws the box table, and listingRow turns a
 * QueueItem into the row's fields. listJobs, listDoneJobs, listErrJobs and listCoreJson send a
 * command and print what comes back. ListCoreTest runs them against a local HTTP peer that records
 * each request body and answers with the status and reply the test set just before; LocalZone pins
 * the time zone so date text is stable. The ListDeadline tests point the listing at a peer that
 * hangs, to check the deadline and cancellation.
 */
#include "vkc/queue_listing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/text_width.h"
#include "stdout_capture.h"
#include "test_peer.h"

namespace velk::vkc {
namespace {

// One fitting case: the input, the target width in characters, and the exact text expected back.
struct Fit {
  std::string text;
  int width;
  std::string want;
};

// Both halves keep the same number of characters, so an even width leaves one blank at the end.
// For example, 12 characters at width 10 keep 4, the ellipsis and 4, which is 9, plus a blank; at
// width 11 they keep 5 + 1 + 5. Text that already fits is padded with blanks on the right, so
// empty text at width 3 becomes three blanks.
TEST(TruncateMiddle, FitsToExactCharacterCount) {
  const Fit cases[] = {
      {"", 3, "   "},
      {"abcdefghijk", 11, "abcdefghijk"},   // exactly the width: whole
      {"abcdefghijkl", 11, "abcde…hijkl"},  // odd width: no blank
      {"abcdefghijkl", 10, "abcd…ijkl "},   // even width: one blank
      {"short", 11, "short      "},
      {std::string(51, 'n'), 50, std::string(24, 'n') + "…" + std::string(24, 'n') + " "},
      {std::string(40, 'u'), 36, std::string(17, 'u') + "…" + std::string(17, 'u') + " "},
      {std::string(36, 'f'), 35, std::string(17, 'f') + "…" + std::string(17, 'f')},
      {std::string(38, 'm'), 37, std::string(18, 'm') + "…" + std::string(18, 'm')},
  };
  // The input is streamed with a failure so the failing case can be told apart.
  for (const Fit& c : cases) EXPECT_EQ(truncateMiddle(c.text, c.width), c.want) << c.text;
}

// The invalid bytes sit in their own literal because a hex escape takes in every following hex
// digit, and 'c', 'd', 'e' and 'f' are hex digits. Without the split they would be read into the
// escape.
TEST(TruncateMiddle, CutsBetweenWholeCharacters) {
  // 12 characters, 36 bytes: the cut counts characters, never bytes.
  std::string wide = "日本語のテキストです長い";
  // Twelve characters at width 11 keep 5 on each side of the ellipsis, with no blank since the
  // width is odd.
  EXPECT_EQ(truncateMiddle(wide, 11), "日本語のテ…トです長い");
  // Checks the result in characters; in bytes each of these characters is three bytes.
  EXPECT_EQ(CharCount(truncateMiddle(wide, 11)), 11u);
  EXPECT_EQ(truncateMiddle("ééééééé", 5), "éé…éé");
  EXPECT_EQ(truncateMiddle("ab\xff\xfe"
                           "cdef",
                           5),
            "ab…ef");
}

// A width of 1 or less still yields the ellipsis alone, so the result is never empty, and width 2
// adds one blank.
TEST(TruncateMiddle, TinyWidthsStillGiveTheEllipsis) {
  EXPECT_EQ(truncateMiddle("abc", 1), "…");
  EXPECT_EQ(truncateMiddle("abc", 2), "… ");
  EXPECT_EQ(truncateMiddle("abc", 0), "…");
}

// Joins n copies of s. The border piece "─" is several bytes long, so std::string(n, c), which
// repeats one char, cannot build a run of it.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Column widths are 3, 3, 2, 11, 35, 20, 37 and 50 characters. That is 161 characters plus 9
// border characters, giving the 170 checked below. The second argument of renderQueueTable is the
// title of the date column.
TEST(RenderQueueTable, EmptyQueueIsHeaderBetweenBorders) {
  const std::string want =
      "┌───┬───┬──┬───────────┬" + repeat("─", 35) + "┬" + repeat("─", 20) + "┬" + repeat("─", 37) +
      "┬" + repeat("─", 50) + "┐\n" + "│SID│PRI│ST│Username   │File" + std::string(31, ' ') +
      "│Estimate" + std::string(12, ' ') + "│MachineID" + std::string(28, ' ') + "│Name" +
      std::string(46, ' ') + "│\n" + "├───┼───┼──┼───────────┼" + repeat("─", 35) + "┼" +
      repeat("─", 20) + "┼" + repeat("─", 37) + "┼" + repeat("─", 50) + "┤\n" +
      "└───┴───┴──┴───────────┴" + repeat("─", 35) + "┴" + repeat("─", 20) + "┴" + repeat("─", 37) +
      "┴" + repeat("─", 50) + "┘\n";
  EXPECT_EQ(renderQueueTable({}, "Estimate"), want);
  // Walks the top border, the header, the separator and the bottom border. nl - start leaves out
  // the line break.
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t nl = want.find('\n', start);
    EXPECT_EQ(CharCount(want.substr(start, nl - start)), 170u) << i;
    start = nl + 1;
  }
}

// Text columns are cut to their widths, but numbers are not: the four-digit SID runs past its
// three-character column and widens that one line.
TEST(RenderQueueTable, RowsAreFittedToTheirColumns) {
  // The fields are, in order: SID, Priority, State, Username, File, Date, MachineID and Name.
  ListingRow plain{7, 0, "Qd", "alice", "job.json5", "", "m1", "first"};
  ListingRow long_values{1234,
                         -5,
                         "Er",
                         "abcdefghijkl",
                         std::string(36, 'f'),
                         "Oct 21, 2024 04:00pm",
                         std::string(38, 'm'),
                         std::string(51, 'n')};
  std::string table = renderQueueTable({plain, long_values}, "Completed");
  const std::string row1 = "│7  │0  │Qd│alice      │job.json5" + std::string(26, ' ') + "│" +
                           std::string(20, ' ') + "│m1" + std::string(35, ' ') + "│first" +
                           std::string(45, ' ') + "│\n";
  const std::string row2 = "│1234│-5 │Er│abcde…hijkl│" + std::string(17, 'f') + "…" +
                           std::string(17, 'f') + "│Oct 21, 2024 04:00pm│" + std::string(18, 'm') +
                           "…" + std::string(18, 'm') + "│" + std::string(24, 'n') + "…" +
                           std::string(24, 'n') + " │\n";
  // The date column's title, padded to its 20 characters.
  EXPECT_NE(table.find("│Completed           │"), std::string::npos);
  // "┤" is three bytes in UTF-8 and the line break is one, so adding 4 to the position of the
  // separator's last cell lands on the first body row.
  size_t body = table.find("┤\n") + 4;
  EXPECT_EQ(table.substr(body, row1.size() + row2.size()), row1 + row2);
  EXPECT_EQ(CharCount(row1), 171u);  // 170 and the line break
  EXPECT_EQ(CharCount(row2), 172u);  // the four-digit SID shifts the line by one
}

// Sets the process's zone to seven hours behind UTC for one test.
class LocalZone {
 public:
  // Remembers whether TZ was set and to what, then sets it and calls tzset so later local-time
  // conversions use the new zone.
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Restores TZ, or removes it if it was unset before, and calls tzset again so later tests see
  // the original zone.
  ~LocalZone() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // The previous TZ value; it only means something when had_ is true.
  std::string old_;
  bool had_ = false;
};

// In POSIX TZ notation "XST+7" is seven hours west of UTC. So 2024-10-21T23:00Z shows as Oct 21 at
// 04:00pm, and 2024-10-05T22:07+02:00, which is 20:07Z, shows as 01:07pm. The day has no leading
// zero.
TEST(ListingRow, StateCodesAndLocalDates) {
  LocalZone zone("XST+7");
  QueueItem item;
  item.SID = 9;
  item.Priority = 2;
  item.Username = "bob";
  item.File = "f.json5";
  item.MachineID = "m";
  item.Name = "n";
  item.DtEstimate = {*ParseRfc3339("2024-10-21T23:00:00Z"), true};
  item.DtCompleted = {*ParseRfc3339("2024-10-05T22:07:00+02:00"), true};

  struct Case {
    int64_t state;
    std::string code;
  } const codes[] = {{0, "Qd"}, {1, "Bk"}, {2, "Ex"},  {3, "Fn"},        {4, "Ar"},
                     {5, "Er"}, {6, "??"}, {-1, "??"}, {INT64_MAX, "??"}};
  for (const Case& c : codes) {
    item.State = c.state;
    EXPECT_EQ(listingRow(item, true).State, c.code) << c.state;
  }

  // true selects the estimate date, as in the active queue; false selects the completion date.
  ListingRow active = listingRow(item, true);
  EXPECT_EQ(active.Date, "Oct 21, 2024 04:00pm");
  EXPECT_EQ(listingRow(item, false).Date, "Oct 5, 2024 01:07pm");
  EXPECT_EQ(active.SID, 9);
  EXPECT_EQ(active.Priority, 2);
  EXPECT_EQ(active.Username, "bob");
  EXPECT_EQ(active.File, "f.json5");
  EXPECT_EQ(active.MachineID, "m");
  EXPECT_EQ(active.Name, "n");

  // Only the column's own date counts, and only when valid.
  item.DtEstimate.Valid = false;
  // The estimate is now invalid, so the row's date is empty even though the completion date is
  // still valid.
  EXPECT_EQ(listingRow(item, true).Date, "");
  EXPECT_EQ(listingRow(item, false).Date, "Oct 5, 2024 01:07pm");
  item.DtCompleted.Valid = false;
  EXPECT_EQ(listingRow(item, false).Date, "");
}

// Each test sets status_ and reply_ and then calls run. requests_ collects every body the peer
// received, so the tests can check the command exactly.
class ListCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads status_ and reply_ when each request arrives, so a test can change them
    // between runs within one test.
    peer_.server().Post("/command", [this](const httplib::Request& req, httplib::Response& res) {
      requests_.push_back(req.body);
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    peer_.Start();
    app_.DispatcherURL = peer_.URL("/command");
    cmd_.Username = "alice";
  }
  // Captures standard output around one listing call and returns what it printed.
  std::string run(void (*list)(const App&, const CmdData&)) {
    velk::testing::StdoutCapture capture;
    list(app_, cmd_);
    return capture.Finish();
  }

  velk::testing::TestPeer peer_;
  App app_;
  CmdData cmd_;
  int status_ = 200;
  std::string reply_;
  std::vector<std::string> requests_;
};

TEST_F(ListCoreTest, SendsTheCommandWithoutPayload) {
  reply_ = R"({"Status":"success","Data":[]})";
  struct Case {
    void (*list)(const App&, const CmdData&);
    std::string command, title;
  } const cases[] = {{listJobs, "GetActiveQueue", "Estimate"},
                     {listDoneJobs, "GetCompletedQueue", "Completed"},
                     {listErrJobs, "GetErrQueue", "Completed"}};
  // Each listing sends its own command name, the user from CmdData, and a null Data. An empty list
  // still prints the header table with the matching date title.
  for (const Case& c : cases) {
    requests_.clear();
    std::string out = run(c.list);
    EXPECT_EQ(requests_, std::vector<std::string>{R"({"Command":")" + c.command +
                                                  R"(","Username":"alice","Data":null})"});
    EXPECT_EQ(out, renderQueueTable({}, c.title));
  }
}

// An empty body and a non-OK status both end in "No jobs found", but a null Data list prints the
// empty table. A member of the wrong type prints the codec's error, which names the path to that
// member.
TEST_F(ListCoreTest, EmptyOrFailedRepliesMeanNoJobs) {
  struct Case {
    int status;
    std::string reply, out;
  } const cases[] = {
      {200, "", "No jobs found\n"},
      {200, R"({"Status":"success","Data":null})", renderQueueTable({}, "Estimate")},
      {503, "busy", "Received non-OK HTTP status: 503 Service Unavailable\nNo jobs found\n"},
      {200, R"({"Status":"success","Data":[{"SID":"x"}]})",
       "Error unmarshalling response: json: member \"Data[0].SID\": want an integer, got "
       "string\n"},
  };
  for (const Case& c : cases) {
    status_ = c.status;
    reply_ = c.reply;
    EXPECT_EQ(run(listJobs), c.out) << c.reply;
  }
  // An HTML body is not JSON; only the prefix is checked, since the codec's exact wording may
  // vary.
  reply_ = "<html>";
  EXPECT_EQ(run(listJobs).rfind("Error unmarshalling response: ", 0), 0u);
}

// The json option: the document on standard output, every failure message
// (the request layer's included) on standard error, and the outcome.
TEST_F(ListCoreTest, JsonDocumentOrFailureOnStandardError) {
  struct Case {
    std::string command;
    int status;
    std::string reply, out, err;
    bool ok;
  } const cases[] = {
      {"GetCompletedQueue", 200,
       R"({"Status":"success","Data":[{"SID":7,"State":4,"Username":"bob",)"
       R"("DtCompleted":{"Time":"2024-10-21T23:00:00Z","Valid":true}}]})",
       R"({"queue":"completed","jobs":[{"sid":7,"priority":0,"state":4,"state_name":"Archived",)"
       R"("state_code":"Ar","username":"bob","name":"","file":"","description":"",)"
       R"("machine_id":"","created":null,"modified":null,"estimate":null,)"
       R"("completed":"2024-10-21T23:00:00Z"}]})"
       "\n",
       "", true},
      {"GetErrQueue", 200, R"({"Status":"success","Data":null})",
       "{\"queue\":\"error\",\"jobs\":[]}\n", "", true},
      {"GetActiveQueue", 200, "", "", "No jobs found\n", false},
      {"GetActiveQueue", 503, "busy", "",
       "Received non-OK HTTP status: 503 Service Unavailable\nNo jobs found\n", false},
      {"GetActiveQueue", 200, "<html>", "", "Error unmarshalling response: ", false},
  };
  // Standard output and standard error are captured separately, so the JSON document and the
  // failure text can each be checked on their own.
  for (const Case& c : cases) {
    requests_.clear();
    status_ = c.status;
    reply_ = c.reply;
    velk::testing::StdoutCapture out;
    velk::testing::StdoutCapture err(STDERR_FILENO);
    bool ok = listCoreJson(app_, cmd_, c.command);
    std::string err_text = err.Finish();
    EXPECT_EQ(out.Finish(), c.out) << c.reply;
    // rfind(prefix, 0) == 0 means the text starts with the prefix. An empty prefix always matches,
    // so the case below checks that standard error is really empty.
    EXPECT_EQ(err_text.rfind(c.err, 0), 0u) << err_text;
    if (c.err.empty()) {
      EXPECT_EQ(err_text, "");
    }
    EXPECT_EQ(ok, c.ok) << c.reply;
    EXPECT_EQ(requests_, std::vector<std::string>{R"({"Command":")" + c.command +
                                                  R"(","Username":"alice","Data":null})"});
  }
}

TEST_F(ListCoreTest, ItemsInReplyOrder) {
  LocalZone zone("UTC0");
  reply_ = R"({"Status":"success","Data":[)"
           R"({"SID":5,"State":2,"Username":"bob","File":"b.json5","Name":"B",)"
           R"("DtEstimate":{"Time":"2024-10-21T23:00:00Z","Valid":true}},)"
           R"({"SID":1234,"State":7,"Username":"al","File":"a.json5","Name":"A",)"
           R"("DtEstimate":{"Time":"2024-10-21T23:00:00Z","Valid":false}}]})";
  std::string out = run(listJobs);
  std::vector<ListingRow> rows = {
      {5, 0, "Ex", "bob", "b.json5", "Oct 21, 2024 11:00pm", "", "B"},
      {1234, 0, "??", "al", "a.json5", "", "", "A"},
  };
  EXPECT_EQ(out, renderQueueTable(rows, "Estimate"));
}

// A reply that fails after items were shown: the table printed so far is
// closed by its bottom border, the failure stands below it, and "No jobs
// found" is not claimed; the JSON form leaves its document unfinished.
TEST_F(ListCoreTest, AFailureAfterItemsClosesWhatWasShown) {
  // partial is a one-row table that already ends with its bottom border. The failure message must
  // follow it directly.
  LocalZone zone("UTC0");
  const std::string item = R"({"SID":5,"State":0,"Username":"bob","File":"b.json5","Name":"B"})";
  const std::vector<ListingRow> rows = {{5, 0, "Qd", "bob", "b.json5", "", "", "B"}};
  const std::string partial = renderQueueTable(rows, "Estimate");
  // The JSON form of the one good item; on failure standard output stops right after it, without
  // closing the list or the document.
  const std::string job =
      R"({"sid":5,"priority":0,"state":0,"state_name":"Queued","state_code":"Qd",)"
      R"("username":"bob","name":"B","file":"b.json5","description":"","machine_id":"",)"
      R"("created":null,"modified":null,"estimate":null,"completed":null})";
  struct Case {
    std::string reply, message;
  } const cases[] = {
      {R"({"Data":[)" + item + R"(,{"SID":"x"}]})",
       "Error unmarshalling response: json: member \"Data[1].SID\": want an integer, got "
       "string\n"},
      {R"({"Data":[)" + item + "] x}",
       "Error unmarshalling response: invalid JSON: unexpected 'x' at byte " +
           std::to_string(item.size() + 12) + " of the reply\n"},
      {R"({"Data":[)" + item, "Error unmarshalling response: unexpected end of JSON input\n"},
  };
  // The byte offset counts from 1: '{"Data":[' is 9 bytes, then come the item, ']' and a blank, so
  // the 'x' is byte item.size() + 12.
  for (const Case& c : cases) {
    reply_ = c.reply;
    EXPECT_EQ(run(listJobs), partial + c.message) << c.reply;

    velk::testing::StdoutCapture out;
    velk::testing::StdoutCapture err(STDERR_FILENO);
    EXPECT_FALSE(listCoreJson(app_, cmd_, "GetActiveQueue"));
    EXPECT_EQ(err.Finish(), c.message);
    EXPECT_EQ(out.Finish(), R"({"queue":"active","jobs":[)" + job) << c.reply;
  }
}

// A dispatcher that accepts and never answers, or trickles its reply a byte
// at a time, does not hold the listing past its deadline.
TEST(ListDeadline, AHangingDispatcherIsGivenUp) {
  const struct {
    velk::testing::HangingPeer::Mode mode;
    std::string printed;
  } cases[] = {
      {velk::testing::HangingPeer::kSilent, "Error sending request: "},
      {velk::testing::HangingPeer::kTrickle, "Error reading response: "},
  };
  // The deadline is 1.5 s and the 10 s bound is loose. A silent peer fails while sending, and a
  // trickling one fails while reading. "imed out" matches both "timed out" and "Timed out".
  for (const auto& c : cases) {
    velk::testing::HangingPeer peer(c.mode);
    App app;
    app.DispatcherURL = peer.URL("/command");
    app.command_deadline = std::chrono::milliseconds(1500);
    CmdData cmd;
    cmd.Username = "alice";
    auto started = std::chrono::steady_clock::now();
    velk::testing::StdoutCapture capture;
    listJobs(app, cmd);
    std::string out = capture.Finish();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(10)) << out;
    EXPECT_EQ(out.rfind(c.printed, 0), 0u) << out;
    EXPECT_NE(out.find("imed out"), std::string::npos) << out;
  }
}

// Ctrl-C in the shell: the running request gives up at once.
TEST(ListDeadline, ACancelledCommandEndsWithoutWaiting) {
  velk::testing::HangingPeer peer(velk::testing::HangingPeer::kSilent);
  App app;
  app.DispatcherURL = peer.URL("/command");
  auto started = std::chrono::steady_clock::now();
  // No deadline is set here, so only the cancelled callback can end the request. It turns true 300
  // ms after start, and the listing must stop within 5 s and say it was cancelled.
  app.cancelled = [&] {
    return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300);
  };
  CmdData cmd;
  velk::testing::StdoutCapture capture;
  listJobs(app, cmd);
  std::string out = capture.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(out.rfind("Error sending request: ", 0), 0u) << out;
  EXPECT_NE(out.find("cancelled"), std::string::npos) << out;
}

}  // namespace
}  // namespace velk::vkc
