/*
 * Tests the JSON wire form of the protocol's records: commands wrapped in an envelope with
 * Command, Username and Data, bodies that put SID at the top level, and reply records.
 * ExpectWireText checks both the exact text Encode writes and that Decode accepts that text and
 * re-encodes it unchanged. The reply tests then show how decoding treats member names without
 * case, unknown and missing members, wrong types, and cut-off or non-JSON input.
 */
#include "common/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velk {
namespace {

// Encodes `value` to exactly `text`, and `text` decodes to a record that
// encodes the same way again.
template <class T>
void ExpectWireText(const T& value, std::string_view text) {
  EXPECT_EQ(Encode(value), text);
  Result<T> back = Decode<T>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The decoded record is compared through its encoding, so every field that Encode writes must
  // survive the round trip.
  EXPECT_EQ(Encode(*back), text);
}

TEST(ProtocolBodies, BookEnvelope) {
  const BookRequest book{"3d1219c7c4c5404aaa1f6d2a48adfda4", 10, "64GB", "ARM64", "always"};
  const std::string text =
      R"({"Command":"Book","Username":"vexd","Data":{"MachineID":"3d1219c7c4c5404aaa1f6d2a48adfda4",)"
      R"("CPUs":10,"Memory":"64GB","CPUArchitecture":"ARM64","Availability":"always"}})";
  // MakeCommand places the request under Data, keeping its fields in declaration order.
  ExpectWireText(MakeCommand("Book", "vexd", book), text);

  // The receiving side: envelope first, then the payload out of Data.
  Result<Command> cmd = Decode<Command>(text);
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->CommandName, "Book");
  EXPECT_EQ(cmd->Username, "vexd");
  BookRequest got;
  // Data is read into the payload type only in this second step.
  ASSERT_TRUE(FromJson(cmd->Data, got).ok());
  // Matching encodings show that the payload came through with every field unchanged.
  EXPECT_EQ(Encode(got), Encode(book));
}

TEST(ProtocolBodies, EnvelopesAndBareBodies) {
  ExpectWireText(MakeCommand("DeleteItem", "vexd", CmdGetSID{42}),
                 R"({"Command":"DeleteItem","Username":"vexd","Data":{"SID":42}})");
  ExpectWireText(MakeCommand("Rebook", "vexd", RebookRequest{"m-1", 42}),
                 R"({"Command":"Rebook","Username":"vexd","Data":{"MachineID":"m-1","SID":42}})");
  ExpectWireText(MakeCommand("GetMachineQueue", "vexd", MachineQueueRequest{"m-1"}),
                 R"({"Command":"GetMachineQueue","Username":"vexd","Data":{"MachineID":"m-1"}})");
  // Negative priorities are written as plain signed integers.
  ExpectWireText(MakeCommand("Priority", "ana", CmdSetPriority{42, -3}),
                 R"({"Command":"Priority","Username":"ana","Data":{"SID":42,"Priority":-3}})");
  ExpectWireText(
      MakeCommand("NewSimulation", "ana",
                  CreateQueueEntryRequest{"", "job.tar.gz", "job.tar.gz", 0, "", ""}),
      R"({"Command":"NewSimulation","Username":"ana","Data":{"FileContent":"","OriginalFilename":"job.tar.gz",)"
      R"("Name":"job.tar.gz","Priority":0,"Description":"","URL":""}})");
  // Commands without a payload carry null, not an empty object.
  ExpectWireText(MakeCommand("GetActiveQueue", "ana"),
                 R"({"Command":"GetActiveQueue","Username":"ana","Data":null})");
  // GetConfig and the EndSimulation family have SID at the top level, no Data.
  ExpectWireText(GetConfigRequest{"GetConfig", "ana", 42},
                 R"({"Command":"GetConfig","Username":"ana","SID":42})");
  ExpectWireText(EndSimulationRequest{"EndSimulation", "vexd", 42, "results.tar.gz", ""},
                 R"({"Command":"EndSimulation","Username":"vexd","SID":42,)"
                 R"("Filename":"results.tar.gz","Message":""})");
}

TEST(ProtocolBodies, ReplyRecordsInFieldOrder) {
  ExpectWireText(StatusResponse{"success", "no items in queue"},
                 R"({"Status":"success","Message":"no items in queue"})");
  ExpectWireText(BookResponse{"success", "", 42, "job.tar.gz"},
                 R"({"Status":"success","Message":"","SID":42,"SimulationFilename":"job.tar.gz"})");
  ExpectWireText(ItemActionResponse{"success", "deleted", 42},
                 R"({"Status":"success","Message":"deleted","ID":42})");
  ExpectWireText(PriorityResponse{"success"}, R"({"Status":"success"})");
  ExpectWireText(SvcStatus200{"error", "error marshaling json data: x"},
                 R"({"Status":"error","Message":"error marshaling json data: x"})");
  QueueListResponse list;
  list.Status = "success";
  list.Data.resize(1);
  list.Data[0].SID = 7;
  const std::string list_text = Encode(list);
  // rfind(prefix, 0) can only match at position 0, so this checks that the text starts with the
  // prefix and leaves the rest of the item unchecked.
  EXPECT_EQ(list_text.rfind(R"({"Status":"success","Data":[{"SID":7,"File":"")", 0), 0u)
      << list_text;
  QueueItemResponse one;
  one.Status = "success";
  one.Data.SID = 7;
  EXPECT_EQ(Encode(one).rfind(R"({"Status":"success","Data":{"SID":7,"File":"")", 0), 0u);
}

TEST(ProtocolBodies, VexdStatusWritesLocalTimesAndTheZeroTime) {
  VexdStatus status;
  status.Version = "1.3-2024-10-21 16:21:40";
  status.ProgramStarted = *ParseRfc3339("2024-10-21T16:25:03.123456789-07:00");
  status.SimulationsInProgress = 2;
  status.MaxSimulations = 4;
  status.SimulatorVersion = "5.1.0";
  // ProgramStarted keeps its -07:00 offset and nanoseconds when written; DtLastBookReq, never set,
  // is written as the zero time, and Paused as false.
  ExpectWireText(status, R"({"Version":"1.3-2024-10-21 16:21:40",)"
                         R"("ProgramStarted":"2024-10-21T16:25:03.123456789-07:00",)"
                         R"("SimulationsInProgress":2,"Paused":false,"MaxSimulations":4,)"
                         R"("DtLastBookReq":"0001-01-01T00:00:00Z","SimulatorVersion":"5.1.0"})");
}

TEST(ProtocolReplies, DecodeWithoutCaseAndIgnoreUnknownMembers) {
  // Member names match without case ("STATUS", "sid"), the unknown "Queue" member is skipped, and
  // the absent Message stays empty.
  Result<BookResponse> book = Decode<BookResponse>(
      R"({"STATUS":"success","sid":42,"simulationfilename":"job.tar.gz","Queue":"main"})");
  ASSERT_TRUE(book.ok()) << book.error().message();
  EXPECT_EQ(book->Status, "success");
  EXPECT_EQ(book->Message, "");
  EXPECT_EQ(book->SID, 42);
  EXPECT_EQ(book->SimulationFilename, "job.tar.gz");

  Result<QueueListResponse> list = Decode<QueueListResponse>(
      R"({"status":"success","data":[{"sid":1,"state":2},{"SID":2,"File":"b.json5"}]})");
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->Data.size(), 2u);
  EXPECT_EQ(list->Data[0].State, 2);
  EXPECT_EQ(list->Data[1].File, "b.json5");

  // An answer without jobs: Data null or missing.
  for (const char* text : {R"({"Status":"success","Data":null})", R"({"Status":"success"})"}) {
    Result<QueueListResponse> none = Decode<QueueListResponse>(text);
    ASSERT_TRUE(none.ok()) << text;
    EXPECT_TRUE(none->Data.empty());
  }

  Result<QueueItemResponse> item =
      Decode<QueueItemResponse>(R"({"Status":"success","Data":{"SID":9,"Name":"n"}})");
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->Data.SID, 9);
  EXPECT_EQ(item->Data.Name, "n");
}

TEST(ProtocolReplies, WrongTypesAndCutOffBodies) {
  // A number written as a string is not converted: decoding fails with EINVAL and the message
  // names the member.
  Result<ItemActionResponse> action = Decode<ItemActionResponse>(R"({"Message":"x","ID":"42"})");
  ASSERT_FALSE(action.ok());
  EXPECT_TRUE(action.error().Is(EINVAL));
  EXPECT_EQ(action.error().message(), R"(json: member "ID": want an integer, got string)");

  // An object where an array is expected is rejected the same way.
  Result<QueueListResponse> list = Decode<QueueListResponse>(R"({"Data":{"SID":1}})");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), R"(json: member "Data": want an array, got object)");

  const std::string full = R"({"Status":"success","Message":"","SID":42,"SimulationFilename":"j"})";
  // Every cut, from the empty text to one byte short of the end, is reported as EBADMSG with the
  // same end-of-input message.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{20}, full.size() - 1}) {
    Result<BookResponse> got = Decode<BookResponse>(full.substr(0, cut));
    ASSERT_FALSE(got.ok()) << cut;
    EXPECT_TRUE(got.error().Is(EBADMSG));
    EXPECT_EQ(got.error().message(), "unexpected end of JSON input");
  }
  // Non-JSON text is also EBADMSG, but with a message other than the end-of-input one.
  Result<StatusResponse> html = Decode<StatusResponse>("<html>404</html>");
  ASSERT_FALSE(html.ok());
  EXPECT_TRUE(html.error().Is(EBADMSG));
  EXPECT_NE(html.error().message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace velk
