/*
 * Tests QueueItem: the names and short codes of its states, decoding a dispatcher's JSON item and
 * lists of items, encoding in a fixed member order, and the errors for badly typed members. The
 * same dispatcher text feeds both the decode and the encode tests, so the encode test also shows
 * how decoded absent times are written back.
 */
#include "common/queue_item.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velk {
namespace {

TEST(QueueItemState, LongNamesAndShortCodes) {
  struct Case {
    int64_t state;
    std::string_view name;
    std::string_view code;
  };
  // Every value outside the six states, down to the int64 extremes, gives "Unknown" and an empty
  // code.
  const Case cases[] = {
      {kStateQueued, "Queued", "Qd"},
      {kStateBooked, "Booked", "Bk"},
      {kStateExecuting, "Executing", "Ex"},
      {kStateFinished, "Finished", "Fn"},
      {kStateArchived, "Archived", "Ar"},
      {kStateError, "Error", "Er"},
      {6, "Unknown", ""},
      {-1, "Unknown", ""},
      {std::numeric_limits<int64_t>::min(), "Unknown", ""},
      {std::numeric_limits<int64_t>::max(), "Unknown", ""},
  };
  for (const auto& c : cases) {
    // Prints the state with any failure, so a failing row of the table can be told apart.
    SCOPED_TRACE(c.state);
    EXPECT_EQ(getStateName(c.state), c.name);
    EXPECT_EQ(StateShortCode(c.state), c.code);
  }
}

// A dispatcher reply's item, with members in another order and case than ours.
constexpr const char* kDispatcherItem = R"({
  "sid": 42, "File": "job.json5", "Username": "ana", "Name": "Backtest",
  "Priority": 3, "Description": "two years", "MachineID": "m-1", "URL": "",
  "State": 2,
  "DtEstimate": {"Time": "2024-10-21T18:00:00-07:00", "Valid": true},
  "DtCompleted": null,
  "DtResults": {"Time": "2024-10-21T18:00:00Z", "Valid": false},
  "Created": "2024-10-21T16:21:39-07:00",
  "Modified": "2024-10-21T23:25:03.123456789Z",
  "Extra": {"ignored": true}
})";

TEST(QueueItemDecode, DispatcherItem) {
  Result<QueueItem> item = Decode<QueueItem>(kDispatcherItem);
  ASSERT_TRUE(item.ok()) << item.error().message();
  EXPECT_EQ(item->SID, 42);  // "sid" matched without case
  EXPECT_EQ(item->File, "job.json5");
  EXPECT_EQ(item->Priority, 3);
  EXPECT_EQ(item->State, kStateExecuting);
  EXPECT_TRUE(item->DtEstimate.Valid);
  EXPECT_EQ(FormatRfc3339(item->DtEstimate.Time), "2024-10-21T18:00:00-07:00");
  EXPECT_FALSE(item->DtCompleted.Valid);  // null reads as absent
  EXPECT_TRUE(item->DtCompleted.Time.IsZero());
  EXPECT_FALSE(item->DtResults.Valid);  // a time with Valid false is absent
  // Times keep the offset their text carries.
  EXPECT_EQ(item->Created.offset, -7 * 3600);
  // Civil() gives the hour in the time's own offset, 16, not the UTC hour 23.
  EXPECT_EQ(item->Created.Civil().hour, 16);
  EXPECT_EQ(FormatRfc3339(item->Created), "2024-10-21T16:21:39-07:00");
  EXPECT_EQ(FormatRfc3339(item->Modified), "2024-10-21T23:25:03.123456789Z");
}

TEST(QueueItemEncode, WritesEveryFieldInOrder) {
  Result<QueueItem> item = Decode<QueueItem>(kDispatcherItem);
  ASSERT_TRUE(item.ok());
  // Member names come out in QueueItem's own case and order, whatever the input used; the null
  // DtCompleted comes back as a zero time with Valid false, while DtResults keeps its Time even
  // though Valid is false.
  EXPECT_EQ(Encode(*item),
            R"({"SID":42,"File":"job.json5","Username":"ana","Name":"Backtest","Priority":3,)"
            R"("Description":"two years","MachineID":"m-1","URL":"","State":2,)"
            R"("DtEstimate":{"Time":"2024-10-21T18:00:00-07:00","Valid":true},)"
            R"("DtCompleted":{"Time":"0001-01-01T00:00:00Z","Valid":false},)"
            R"("DtResults":{"Time":"2024-10-21T18:00:00Z","Valid":false},)"
            R"("Created":"2024-10-21T16:21:39-07:00",)"
            R"("Modified":"2024-10-21T23:25:03.123456789Z"})");
  // A default item writes every member, and each time as the zero time.
  EXPECT_EQ(Encode(QueueItem{}),
            R"({"SID":0,"File":"","Username":"","Name":"","Priority":0,"Description":"",)"
            R"("MachineID":"","URL":"","State":0,)"
            R"("DtEstimate":{"Time":"0001-01-01T00:00:00Z","Valid":false},)"
            R"("DtCompleted":{"Time":"0001-01-01T00:00:00Z","Valid":false},)"
            R"("DtResults":{"Time":"0001-01-01T00:00:00Z","Valid":false},)"
            R"("Created":"0001-01-01T00:00:00Z","Modified":"0001-01-01T00:00:00Z"})");
}

TEST(QueueItemDecode, ListOfItems) {
  Result<std::vector<QueueItem>> items = Decode<std::vector<QueueItem>>(
      R"([{"SID":1,"State":0},{"SID":2,"State":5,"DtCompleted":{"Time":"2024-10-22T09:15:00Z",)"
      R"("Valid":true}},{}])");
  ASSERT_TRUE(items.ok()) << items.error().message();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].SID, 1);
  // The text's State 5 must equal kStateError.
  EXPECT_EQ((*items)[1].State, kStateError);
  EXPECT_TRUE((*items)[1].DtCompleted.Valid);
  // An empty object decodes to a default item, so its SID is 0.
  EXPECT_EQ((*items)[2].SID, 0);

  // An empty array decodes to an empty list, not an error.
  Result<std::vector<QueueItem>> empty = Decode<std::vector<QueueItem>>("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(QueueItemDecode, BadMembersAreErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Each bad member fails with EINVAL and a message naming its path (dotted for nested members)
  // and the wanted type; a non-integral number is shown with its value.
  const Case cases[] = {
      {R"({"SID":"42"})", R"(json: member "SID": want an integer, got string)"},
      {R"({"State":2.5})", R"(json: member "State": want an integer, got number 2.5)"},
      {R"({"DtEstimate":{"Valid":"yes"}})",
       R"(json: member "DtEstimate.Valid": want a boolean, got string)"},
      {R"({"DtEstimate":"2024-10-21T18:00:00Z"})",
       R"(json: member "DtEstimate": want an object, got string)"},
      {R"({"Created":"2024-10-21 16:21:39"})",
       R"(json: member "Created": parsing time "2024-10-21 16:21:39": want 'T' between date and time)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Result<QueueItem> item = Decode<QueueItem>(c.json);
    ASSERT_FALSE(item.ok());
    EXPECT_TRUE(item.error().Is(EINVAL));
    EXPECT_EQ(item.error().message(), c.message);
  }
}

}  // namespace
}  // namespace velk
