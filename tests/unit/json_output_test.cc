/*
 * Tests the JSON text that vkc writes for jobs, queues and daemon status. jobJson maps a decoded
 * QueueItem to lower-case members in a fixed order. appendJobJson must write the same bytes as
 * that document dumped with invalid UTF-8 replaced. queueJson wraps jobs under a queue name,
 * vexdStatusJson renders the status record, and printJsonDocument prints one compact line.
 * StdoutToStderr diverts standard output while it lives.
 */
#include "vkc/json_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "stdout_capture.h"

namespace velk::vkc {
namespace {

std::string dump(const nlohmann::ordered_json& j) { return j.dump(); }

TEST(JobJson, EveryFieldUnderItsStableName) {
  // The zero Modified time and the DtCompleted with Valid false both dump as null, though the
  // latter holds a time. DtResults has no output member at all. Times keep the offset and fraction
  // they arrived with.
  Result<QueueItem> item = Decode<QueueItem>(
      R"({"SID":41,"File":"job.tar.gz","Username":"ann","Name":"breakout","Priority":-2,)"
      R"("Description":"d","MachineID":"m1","URL":"u","State":2,)"
      R"("DtEstimate":{"Time":"2024-10-21T16:00:00.25-07:00","Valid":true},)"
      R"("DtCompleted":{"Time":"2024-10-22T01:00:00Z","Valid":false},)"
      R"("DtResults":{"Time":"2024-10-22T01:00:00Z","Valid":true},)"
      R"("Created":"2024-10-21T09:12:00+02:00","Modified":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(item.ok()) << item.error().message();
  EXPECT_EQ(dump(jobJson(*item)),
            R"({"sid":41,"priority":-2,"state":2,"state_name":"Executing","state_code":"Ex",)"
            R"("username":"ann","name":"breakout","file":"job.tar.gz","description":"d",)"
            R"("machine_id":"m1","created":"2024-10-21T09:12:00+02:00","modified":null,)"
            R"("estimate":"2024-10-21T16:00:00.25-07:00","completed":null})");
}

// States 6 and -1 fall outside the table, so they get the name "Unknown" and a null code, while
// the raw state number is still written.
TEST(JobJson, StatesOutsideTheKnownCodesHaveNoShortCode) {
  struct Case {
    int64_t state;
    std::string name, code;
  } const cases[] = {
      {0, "\"Queued\"", "\"Qd\""}, {4, "\"Archived\"", "\"Ar\""}, {5, "\"Error\"", "\"Er\""},
      {6, "\"Unknown\"", "null"},  {-1, "\"Unknown\"", "null"},
  };
  for (const Case& c : cases) {
    QueueItem item;
    item.State = c.state;
    nlohmann::ordered_json job = jobJson(item);
    EXPECT_EQ(job["state"], c.state);
    EXPECT_EQ(dump(job["state_name"]), c.name) << c.state;
    EXPECT_EQ(dump(job["state_code"]), c.code) << c.state;
  }
}

// The text the listings write job by job is, byte for byte, the document
// built member by member with nlohmann and dumped as printJsonDocument
// does: texts that need escaping, other characters, broken UTF-8, unknown
// states and absent times included.
TEST(AppendJobJson, SameTextAsTheDocumentDumped) {
  // Builds the reference text member by member. The replace handler makes the dump substitute the
  // Unicode replacement character for invalid UTF-8 instead of throwing.
  auto built = [](const QueueItem& item) {
    nlohmann::ordered_json job;
    job["sid"] = item.SID;
    job["priority"] = item.Priority;
    job["state"] = item.State;
    job["state_name"] = getStateName(item.State);
    std::string_view code = StateShortCode(item.State);
    // An empty short code is what marks an unknown state, and it becomes JSON null rather than "".
    job["state_code"] = code.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(code);
    job["username"] = item.Username;
    job["name"] = item.Name;
    job["file"] = item.File;
    job["description"] = item.Description;
    job["machine_id"] = item.MachineID;
    job["created"] = timeJson(item.Created);
    job["modified"] = timeJson(item.Modified);
    job["estimate"] = item.DtEstimate.Valid
                          ? nlohmann::ordered_json(FormatRfc3339(item.DtEstimate.Time))
                          : nullptr;
    job["completed"] = item.DtCompleted.Valid
                           ? nlohmann::ordered_json(FormatRfc3339(item.DtCompleted.Time))
                           : nullptr;
    return job.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  // The replies cover quotes and backslashes, control and non-ASCII characters, a surrogate-pair
  // escape, the int64 maximum, states 99 and -1, an invalid estimate, and fractional times.
  const std::string replies[] = {
      R"({"SID":1,"Name":"plain","State":0})",
      R"({"SID":-7,"Priority":9223372036854775807,"State":99,"Name":"quote \" and \\ slash"})",
      R"({"Name":"tab\there\nline \u0001 \u007f \u0085","Username":"Zürich 東京 Ω"})",
      R"({"File":"a/b.tar.gz","Description":"</script>","MachineID":"\ud83d\ude00"})",
      R"({"State":5,"DtEstimate":{"Time":"2024-10-21T16:00:00.25-07:00","Valid":true},)"
      R"("DtCompleted":{"Time":"2024-10-22T01:00:00Z","Valid":true},)"
      R"("Created":"2024-10-21T09:12:00+02:00","Modified":"2024-10-21T09:12:00.123456789Z"})",
      R"({"State":-1,"DtEstimate":{"Time":"2024-10-21T16:00:00Z","Valid":false}})",
  };
  for (const std::string& reply : replies) {
    Result<QueueItem> item = Decode<QueueItem>(reply);
    ASSERT_TRUE(item.ok()) << reply << ": " << item.error().message();
    std::string text;
    appendJobJson(text, *item);
    EXPECT_EQ(text, built(*item)) << reply;
    // Both writers are compared with the same reference, so appendJobJson and jobJson cannot drift
    // apart.
    EXPECT_EQ(dump(jobJson(*item)), built(*item)) << reply;
  }
  // Broken UTF-8 cannot come through the decoder; it is replaced alike.
  QueueItem broken;
  // The broken bytes are set directly on the item because the decoder would reject them. The find
  // below confirms the replacement character's bytes really appear in the text.
  broken.Name = "bad \xff\xfe byte";
  broken.Username = "cut \xe6\x9d";
  std::string text;
  appendJobJson(text, broken);
  EXPECT_EQ(text, built(broken));
  EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(QueueJson, NamesTheQueueAndKeepsTheReplyOrder) {
  QueueItem a, b;
  a.SID = 9;
  b.SID = 3;
  // Jobs keep the order given even though their SIDs descend, and an empty list still writes
  // "jobs":[].
  nlohmann::ordered_json doc = queueJson("completed", {a, b});
  EXPECT_EQ(doc["queue"], "completed");
  ASSERT_EQ(doc["jobs"].size(), 2u);
  EXPECT_EQ(doc["jobs"][0]["sid"], 9);
  EXPECT_EQ(doc["jobs"][1]["sid"], 3);
  EXPECT_EQ(dump(queueJson("active", {})), R"({"queue":"active","jobs":[]})");
}

TEST(VexdStatusJson, RecordFieldsAndNullBeforeTheFirstBooking) {
  // A zero DtLastBookReq means no booking has been made yet and dumps as null; once set, it is
  // written in RFC 3339 form.
  Result<VexdStatus> status =
      Decode<VexdStatus>(R"({"Version":"1.3-x","ProgramStarted":"2024-10-21T16:25:03.5-07:00",)"
                         R"("SimulationsInProgress":1,"Paused":true,"MaxSimulations":4,)"
                         R"("DtLastBookReq":"0001-01-01T00:00:00Z","SimulatorVersion":"7.2"})");
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(dump(vexdStatusJson(*status)),
            R"({"version":"1.3-x","program_started":"2024-10-21T16:25:03.5-07:00",)"
            R"("simulator_version":"7.2","simulations_in_progress":1,"max_simulations":4,)"
            R"("paused":true,"last_book_request":null})");
  status->DtLastBookReq = *ParseRfc3339("2024-10-22T09:15:00Z");
  EXPECT_EQ(vexdStatusJson(*status)["last_book_request"], "2024-10-22T09:15:00Z");
}

TEST(PrintJsonDocument, OneCompactLineWithInvalidUtf8Replaced) {
  nlohmann::ordered_json doc;
  doc["name"] = std::string("a\xff");
  doc["n"] = 1;
  // The capture must start before the call; the expected text shows the single line ends with a
  // newline.
  velk::testing::StdoutCapture capture;
  printJsonDocument(doc);
  EXPECT_EQ(capture.Finish(), "{\"name\":\"a\xEF\xBF\xBD\",\"n\":1}\n");
}

// "before " may still sit in the stdio buffer when the divert starts, yet it must reach standard
// output. The fflush inside the scope makes "stdio " reach standard error before the divert ends,
// and the raw write to descriptor 1 shows the descriptor itself is redirected.
TEST(StdoutToStderr, SendsStdioAndDescriptorOneToStandardErrorUntilItEnds) {
  velk::testing::StdoutCapture out;
  velk::testing::StdoutCapture err(STDERR_FILENO);
  std::printf("before ");
  {
    StdoutToStderr divert;
    std::printf("stdio ");
    std::fflush(stdout);
    ASSERT_EQ(::write(STDOUT_FILENO, "raw ", 4), 4);
  }
  std::printf("after");
  EXPECT_EQ(err.Finish(), "stdio raw ");
  EXPECT_EQ(out.Finish(), "before after");
}

}  // namespace
}  // namespace velk::vkc
