#include "vkc/queue_list_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json5.h"
#include "common/protocol.h"
#include "common/wire.h"

namespace velk::vkc {
namespace {

struct Outcome {
  std::vector<std::string> items;  // each item encoded again
  std::string error;               // empty on success
  bool end_of_input = false;
};

// Feeds `reply` in pieces of `piece` bytes (0: whole).
Outcome readInPieces(std::string_view reply, size_t piece) {
  Outcome out;
  QueueListReader reader([&](const QueueItem& item) { out.items.push_back(Encode(item)); });
  Error err;
  for (size_t at = 0; at < reply.size() && err.ok();) {
    size_t n = piece == 0 ? reply.size() : std::min(piece, reply.size() - at);
    err = reader.Feed(reply.substr(at, n));
    at += n;
  }
  if (err.ok()) err = reader.Finish();
  out.error = err.ok() ? "" : err.message();
  out.end_of_input = !err.ok() && IsEndOfInput(err);
  return out;
}

// What the codec makes of the whole text.
Outcome decodeWhole(std::string_view reply) {
  Outcome out;
  Result<QueueListResponse> r = Decode<QueueListResponse>(reply);
  if (!r) {
    out.error = r.error().message();
    out.end_of_input = IsEndOfInput(r.error());
    return out;
  }
  for (const QueueItem& item : r->Data) out.items.push_back(Encode(item));
  return out;
}

// Replies the codec reads to items or to a type error, or that end early:
// read as they arrive, in any pieces, they give the same items, or the same
// error text, as the whole text decoded at once.
TEST(QueueListReader, AgreesWithTheCodecInAnyPieces) {
  const std::string replies[] = {
      R"({"Status":"success","Data":[]})",
      R"({"Status":"success","Data":null})",
      R"({})",
      R"( { "Data" : [ {"SID":1,"Name":"a, [b] {c}"} , {"SID":2,"Name":"q\"}\\"} ] } )",
      R"({"data":[{"sid":7,"username":"bob","DtEstimate":{"Time":"2024-10-21T23:00:00Z","Valid":true}}]})",
      R"({"Data":[{"SID":3,"Extra":{"deep":[1,2,{"x":[]}]},"State":-1}],"Status":"ok","More":[1]})",
      R"({"Data":[null,{"SID":4}]})",
      R"({"Status":"success","Data":[{"SID":"x"}]})",
      R"({"Status":"success","Data":[{"SID":1},{"SID":2,"Priority":1.5}]})",
      R"({"Status":5,"Data":[]})",
      R"({"Data":"none"})",
      R"({"Data":[5]})",
      R"({"Data":[{"Name":"Zürich 東京 \u00e9"}]})",
      R"({"Data":[{"DtEstimate":{"Time":"not a time","Valid":true}}]})",
      R"(null)",
      R"([1,2])",
      R"("text")",
      "",
      "   ",
      R"({"Status":"success","Data":[{"SID":1},)",
      R"({"Status":"success","Data":[{"SID":1}])",
      R"({"Status":"succ)",
      R"({"Data":[{"SID":12)",
  };
  for (const std::string& reply : replies) {
    const Outcome want = decodeWhole(reply);
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{13}, size_t{40}}) {
      const Outcome got = readInPieces(reply, piece);
      // Items before an error have been handed on already; the codec keeps none.
      if (want.error.empty()) {
        EXPECT_EQ(got.items, want.items) << reply << " in pieces of " << piece;
      }
      EXPECT_EQ(got.error, want.error) << reply << " in pieces of " << piece;
      EXPECT_EQ(got.end_of_input, want.end_of_input) << reply;
    }
  }
}

// An item that lies whole in a piece is decoded where it lies, one cut by
// the piece's end is gathered first: every cut through a reply of items of
// every kind (plain, escaped, with members the tree must decide, null, of
// the wrong type) gives the same items, or the same error, as the whole text.
TEST(QueueListReader, ItemsWholeInAPieceOrCutByItReadAlike) {
  const std::string items[] = {
      R"({"SID":1,"File":"a.json5","Name":"plain","Created":"2024-10-21T16:21:40+02:00"})",
      R"( {"SID":2,"Name":"q\"}\\ \u00e9","DtEstimate":{"Time":"2024-10-21T23:00:00Z","Valid":true}})",
      R"({"SID":3,"sid":4})",
      R"(null)",
      R"({"SID":5,"Extra":[{"x":"]"}],"State":2})",
      R"({"SID":6,"Modified":"2024-02-30T00:00:00Z"})",
      R"({"SID":7,"Priority":"high"})",
  };
  for (size_t last = 0; last < std::size(items); ++last) {
    std::string reply = R"({"Status":"success","Data":[)";
    for (size_t i = 0; i <= last; ++i) reply += (i > 0 ? "," : "") + items[i];
    reply += "]}";
    const Outcome want = decodeWhole(reply);
    for (size_t piece = 1; piece <= reply.size(); ++piece) {
      SCOPED_TRACE(testing::Message() << reply << " in pieces of " << piece);
      const Outcome got = readInPieces(reply, piece);
      if (want.error.empty()) {
        EXPECT_EQ(got.items, want.items);
      }
      EXPECT_EQ(got.error, want.error);
      if (HasFailure()) return;
    }
  }
}

// Broken syntax fails in any pieces; the items before it have been handed
// on, and the error names where it is.
TEST(QueueListReader, SyntaxErrorsAfterItems) {
  struct Case {
    std::string reply;
    size_t items;
    std::string error;
  } const cases[] = {
      {R"({"Data":[{"SID":1} {"SID":2}]})", 1,
       "invalid JSON: unexpected '{' at byte 20 of the reply"},
      {R"({"Data":[{"SID":1}]} trailing)", 1,
       "invalid JSON: unexpected 't' at byte 22 of the reply"},
      {R"({"Data" [])", 0, "invalid JSON: unexpected '[' at byte 9 of the reply"},
      {R"({"Data":[{"SID":1},,{"SID":2}]})", 1,
       "invalid JSON: unexpected ',' at byte 20 of the reply"},
      {R"({"Data":[{"SID":1},{"SID":2,}]})", 1, "Data[1]: invalid JSON: "},
      {R"({Data:[]})", 0, "invalid JSON: unexpected 'D' at byte 2 of the reply"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
      const Outcome got = readInPieces(c.reply, piece);
      EXPECT_EQ(got.items.size(), c.items) << c.reply;
      EXPECT_EQ(got.error.rfind(c.error, 0), 0u) << c.reply << ": " << got.error;
      EXPECT_FALSE(got.end_of_input) << c.reply;
    }
  }
}

// Each item is handed on as soon as its text is complete, before the rest
// of the reply has arrived.
TEST(QueueListReader, HandsOnEachItemAsItArrives) {
  std::vector<int64_t> sids;
  QueueListReader reader([&](const QueueItem& item) { sids.push_back(item.SID); });
  ASSERT_TRUE(reader.Feed(R"({"Status":"success","Data":[{"SID":1},{"SI)").ok());
  EXPECT_EQ(sids, std::vector<int64_t>{1});
  ASSERT_TRUE(reader.Feed(R"(D":2})").ok());
  EXPECT_EQ(sids, (std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(reader.Feed("]}").ok());
  EXPECT_TRUE(reader.Finish().ok());
}

// After an error the reader stays failed.
TEST(QueueListReader, StaysFailed) {
  int items = 0;
  QueueListReader reader([&](const QueueItem&) { ++items; });
  Error first = reader.Feed(R"({"Data":[{"SID":"x"}]})");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(reader.Feed(R"({"SID":1})").message(), first.message());
  EXPECT_EQ(reader.Finish().message(), first.message());
  EXPECT_EQ(items, 0);
}

}  // namespace
}  // namespace velk::vkc
