// Tests of the dispatcher stand-in's modules through their interfaces. The
// program itself is tested in dispatcher_standin_program_test.cc.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dispatcher/behaviours.h"
#include "dispatcher/commands.h"
#include "dispatcher/multipart_reply.h"
#include "dispatcher/queue_item.h"
#include "dispatcher/queue_store.h"
#include "dispatcher/times.h"
#include "dispatcher/wire_fields.h"
#include "dispatcher_standin_test_support.h"

namespace velk::standin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ParsedMultipart;
using testing_support::ParseMultipart;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// ---- times ------------------------------------------------------------------

TEST(FormatRfc3339, KeepsOffsetAndTrimsFraction) {
  // Each case gives seconds since the epoch, a nanosecond fraction and a UTC offset in seconds.
  // For example, 1729552899 at offset -7 h is 16:21:39-07:00, while the same instant at offset 0
  // is 23:21:39 and is written with Z. Trailing zeros of the fraction are trimmed, so 500000000 ns
  // gives ".5" and 1000 ns gives ".000001". A zero fraction is left out entirely.
  struct Case {
    int64_t secs;
    int nanos;
    int offset;
    const char* want;
  } cases[] = {
      {1729552899, 0, -7 * 3600, "2024-10-21T16:21:39-07:00"},
      {1729552899, 500000000, 0, "2024-10-21T23:21:39.5Z"},
      {1729552899, 123456789, 5 * 3600 + 1800, "2024-10-22T04:51:39.123456789+05:30"},
      {1729552899, 1000, 3600, "2024-10-22T00:21:39.000001+01:00"},
      {0, 0, 0, "1970-01-01T00:00:00Z"},
  };
  // Every expected text is also passed to IsRfc3339, so anything the formatter writes must pass
  // the validator too.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRfc3339(c.secs, c.nanos, c.offset), c.want) << c.want;
    EXPECT_TRUE(IsRfc3339(c.want)) << c.want;
  }
}

// The rejected texts are: empty text, a date alone, a space instead of T, no zone, month 13, 29
// February in the non-leap year 2023, hour 24, a dot with no digits, ten fraction digits, an
// offset without a colon, a lowercase z, trailing text, and offset minutes of 60.
TEST(IsRfc3339, RejectsTextsOutsideTheForm) {
  for (const char* bad :
       {"", "2024-10-21", "2024-10-21 16:21:39Z", "2024-10-21T16:21:39", "2024-13-01T00:00:00Z",
        "2023-02-29T00:00:00Z", "2024-10-21T24:00:00Z", "2024-10-21T16:21:39.Z",
        "2024-10-21T16:21:39.1234567890Z", "2024-10-21T16:21:39+0700", "2024-10-21T16:21:39z",
        "2024-10-21T16:21:39Zx", "2024-10-21T16:21:39+07:60"}) {
    EXPECT_FALSE(IsRfc3339(bad)) << bad;
  }
  // 2024 is a leap year, and a negative offset whose hour part is zero is still accepted.
  EXPECT_TRUE(IsRfc3339("2024-02-29T00:00:00-00:30"));
}

// ---- wire fields ------------------------------------------------------------

TEST(ReadInt64, MatchesExactThenAnyCaseAndChecksTypes) {
  // kind is 0 for success, otherwise the errno the error must carry. want is the value of v after
  // the call, and -1 means v was left as initialised.
  struct Case {
    const char* json;
    int kind;  // 0: ok
    int64_t want;
  } cases[] = {
      {R"({"SID":42})", 0, 42},
      {R"({"sid":42})", 0, 42},
      {R"({"sId":7,"SID":42})", 0, 42},  // the exact name wins wherever it stands
      {R"({"other":1})", 0, -1},         // missing: unchanged
      {R"({"SID":null})", 0, -1},        // null: unchanged
      {R"({"SID":-9223372036854775808})", 0, INT64_MIN},
      {R"({"SID":9223372036854775808})", ERANGE, -1},
      {R"({"SID":"42"})", EINVAL, -1},
      {R"({"SID":4.5})", EINVAL, -1},
      {R"({"SID":1e3})", EINVAL, -1},
      {R"({"SID":true})", EINVAL, -1},
  };
  for (const Case& c : cases) {
    int64_t v = -1;
    // When both spellings are present, the exact key "SID" takes precedence over a key that
    // matches only without regard to case, even if that key comes first in the object.
    Error err = ReadInt64(Json::parse(c.json), "SID", &v);
    if (c.kind == 0) {
      EXPECT_TRUE(err.ok()) << c.json << ": " << err.message();
    } else {
      // A failed read must carry the expected errno, and its message must name the member in
      // quotes.
      EXPECT_TRUE(err.Is(c.kind)) << c.json << ": " << err.message();
      EXPECT_THAT(err.message(), HasSubstr("\"SID\"")) << c.json;
    }
    // v is checked in every case. INT64_MIN is read exactly. One past INT64_MAX fails with ERANGE
    // and leaves v untouched, as do strings, fractions, exponent forms and booleans with EINVAL.
    EXPECT_EQ(v, c.want) << c.json;
  }
}

// Empty input and whitespace-only input give the same end-of-input message. A truncated object and
// trailing text after a complete value are EINVAL.
TEST(ParseJson, EmptyInputReadsAsUnexpectedEnd) {
  EXPECT_EQ(ParseJson("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("  \n").error().message(), "unexpected end of JSON input");
  EXPECT_TRUE(ParseJson("{\"a\":").error().Is(EINVAL));
  EXPECT_TRUE(ParseJson("{} x").error().Is(EINVAL));
}

// ---- queue item -------------------------------------------------------------

TEST(QueueItemJson, WritesMembersInRecordOrder) {
  // Only SID and DtEstimate are set, so every other member is written from its default value.
  QueueItem item;
  item.SID = 3;
  item.DtEstimate = NullTime{"2024-10-21T16:21:39-07:00", true};
  Json j = QueueItemJson(item);
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so the check relies on the Json object keeping insertion
  // order.
  for (const auto& m : j.items()) keys.push_back(m.key());
  EXPECT_THAT(keys, ElementsAre("SID", "File", "Username", "Name", "Priority", "Description",
                                "MachineID", "URL", "State", "DtEstimate", "DtCompleted",
                                "DtResults", "Created", "Modified"));
  // A NullTime is written as an object with Time and Valid. An invalid time still writes the zero
  // time rather than an empty string.
  EXPECT_EQ(DumpJson(j["DtEstimate"]), R"({"Time":"2024-10-21T16:21:39-07:00","Valid":true})");
  EXPECT_EQ(DumpJson(j["DtCompleted"]), R"({"Time":"0001-01-01T00:00:00Z","Valid":false})");
}

TEST(QueueItemFromJson, ReadsLenientlyAndKeepsOffsets) {
  // Member names match in any case and unknown members are ignored. A null time reads as not
  // valid. Offsets are kept exactly as sent, not converted to UTC.
  auto item = QueueItemFromJson(Json::parse(
      R"({"sid":17,"FILE":"a.json5","State":2,"unknown":[1],"DtCompleted":null,
          "DtEstimate":{"time":"2024-10-21T16:21:39-07:00","valid":true},
          "Created":"2024-10-21T16:00:00+05:30"})"));
  ASSERT_TRUE(item.ok()) << item.error().message();
  EXPECT_EQ(item->SID, 17);
  EXPECT_EQ(item->File, "a.json5");
  // State 2 read from JSON corresponds to kExecuting.
  EXPECT_EQ(item->State, kExecuting);
  EXPECT_FALSE(item->DtCompleted.Valid);
  EXPECT_EQ(item->DtEstimate.Time, "2024-10-21T16:21:39-07:00");
  EXPECT_TRUE(item->DtEstimate.Valid);
  EXPECT_EQ(item->Created, "2024-10-21T16:00:00+05:30");
  // A Created value that is not RFC 3339, or a State sent as a string, is refused with EINVAL.
  EXPECT_TRUE(QueueItemFromJson(Json::parse(R"({"Created":"yesterday"})")).error().Is(EINVAL));
  EXPECT_TRUE(QueueItemFromJson(Json::parse(R"({"State":"2"})")).error().Is(EINVAL));
}

// ---- queue store ------------------------------------------------------------

// A store in a temporary state directory with a clock that ticks one second
// per reading, so every stamp can be told from the others.
class QueueStoreTest : public ::testing::Test {
 protected:
  // Every test starts with a store opened fresh in its own temporary directory.
  void SetUp() override { Reopen(); }

  // The old store is destroyed first, so two stores are never open on the same state directory. An
  // ASSERT failure here returns only from this helper, not from the calling test.
  void Reopen() {
    store_.reset();
    // The store reads its time stamps from Tick, so every stamp it writes is predictable.
    auto opened = QueueStore::Open(dir_.path() + "/state", [this] { return Tick(); });
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(*opened);
  }

  // Each reading moves the clock one second forward from a fixed base: the first call gives
  // 16:21:39-07:00 and the second gives 16:21:40-07:00.
  std::string Tick() { return FormatRfc3339(1729552899 + ticks_++, 0, -7 * 3600); }

  // Queues a job whose file holds `content`.
  QueueItem Add(const std::string& name, int64_t priority = 0,
                const std::string& content = "{SimulationName:'x'}") {
    // The upload is written into the store's incoming directory, and AddJob is given only its
    // path.
    std::string upload = store_->IncomingDir() + "/upload";
    WriteFile(upload, content);
    // The job belongs to user "ann", is named "sim " followed by the file name, and leaves its
    // last two fields empty.
    NewJob job{"ann", name, "sim " + name, priority, "", ""};
    auto added = store_->AddJob(job, upload);
    EXPECT_TRUE(added.ok()) << added.error().message();
    // On failure a default item is returned so the test can carry on; the EXPECT above has already
    // recorded the failure.
    return added.ok() ? *added : QueueItem();
  }

  // Writes results content into the incoming directory and returns the path, ready to pass to
  // EndSimulation.
  std::string Results(const std::string& content) {
    std::string upload = store_->IncomingDir() + "/results-upload";
    WriteFile(upload, content);
    return upload;
  }

  // Reduces items to their SIDs, in list order, so lists can be compared with ElementsAre.
  static std::vector<int64_t> SIDs(const std::vector<QueueItem>& items) {
    std::vector<int64_t> sids;
    for (const QueueItem& item : items) sids.push_back(item.SID);
    return sids;
  }

  // Members are destroyed in reverse order of declaration, so store_ goes before ticks_ and dir_.
  TempDir dir_;
  int ticks_ = 0;
  std::unique_ptr<QueueStore> store_;
};

// SIDs start at 1 and increase by one. Each AddJob reads the clock once, which is why job b's
// Created is the second tick. Files are stored under files/<SID>/<File>.
TEST_F(QueueStoreTest, AddJobCountsSIDsFromOneAndStoresTheFile) {
  QueueItem a = Add("a.json5", 0, "first");
  QueueItem b = Add("pkg.tar.gz", 0, "second");
  EXPECT_EQ(a.SID, 1);
  EXPECT_EQ(b.SID, 2);
  EXPECT_EQ(b.File, "pkg.tar.gz");
  EXPECT_EQ(b.Username, "ann");
  EXPECT_EQ(b.Name, "sim pkg.tar.gz");
  EXPECT_EQ(b.State, kQueued);
  EXPECT_EQ(b.Created, "2024-10-21T16:21:40-07:00");  // the second reading of the clock
  EXPECT_EQ(b.Modified, b.Created);
  EXPECT_EQ(store_->JobFilePath(b), dir_.path() + "/state/files/2/pkg.tar.gz");
  EXPECT_EQ(ReadFile(store_->JobFilePath(a)), "first");
  EXPECT_EQ(ReadFile(store_->JobFilePath(b)), "second");
}

// Only the last path component of File is kept. A name with no usable component (empty, "..", or
// ending in a slash) is stored as "file".
TEST_F(QueueStoreTest, JobFilePathNeverLeavesTheJobFolder) {
  QueueItem item;
  item.SID = 4;
  for (auto [file, stored] : {std::pair{"../../etc/passwd", "passwd"},
                              {"a/b.json5", "b.json5"},
                              {"..", "file"},
                              {"", "file"},
                              {"dir/", "file"}}) {
    item.File = file;
    EXPECT_EQ(store_->JobFilePath(item), dir_.path() + "/state/files/4/" + stored) << file;
  }
}

// SIDs 1 to 5 get priorities 0, 5, 5, -1 and 3. The booking order is therefore 2 and 3 (priority
// 5, lower SID first), then 5 (priority 3), 1 (priority 0) and 4 (priority -1). The loop ends when
// BookNext succeeds but returns an empty optional.
TEST_F(QueueStoreTest, BookNextTakesHighestPriorityThenLowestSID) {
  for (int64_t priority : {0, 5, 5, -1, 3}) Add("j.json5", priority);
  std::vector<int64_t> order;
  for (;;) {
    auto booked = store_->BookNext("machine-1");
    ASSERT_TRUE(booked.ok()) << booked.error().message();
    if (!booked->has_value()) break;
    EXPECT_EQ((*booked)->State, kBooked);
    EXPECT_EQ((*booked)->MachineID, "machine-1");
    order.push_back((*booked)->SID);
  }
  EXPECT_THAT(order, ElementsAre(2, 3, 5, 1, 4));
}

TEST_F(QueueStoreTest, ViewsSelectJobsByState) {
  // One job per state 0-5; jobs 2-4 belong to machine m, job 6 to machine n.
  for (int i = 0; i < 6; ++i) Add("j.json5");
  // Rebook assigns a queued job to machine m and leaves it Booked; later calls move each job to a
  // different state.
  ASSERT_TRUE(store_->Rebook(2, "m").ok());
  ASSERT_TRUE(store_->Rebook(3, "m").ok());
  ASSERT_TRUE(store_->SetExecuting(3, "").ok());
  ASSERT_TRUE(store_->Rebook(4, "m").ok());
  ASSERT_TRUE(store_->SetFinished(4).ok());
  ASSERT_TRUE(store_->Rebook(5, "m").ok());
  // EndSimulation can end a job directly as Archived or Error, with or without a results file.
  ASSERT_TRUE(store_->EndSimulation(5, kArchived, "", Results("r")).ok());
  ASSERT_TRUE(store_->Rebook(6, "n").ok());
  ASSERT_TRUE(store_->EndSimulation(6, kError, "boom", "").ok());
  // After the setup, job n holds state n-1, so states 0 to 5 are each held by exactly one job.
  for (int64_t sid = 1; sid <= 6; ++sid) EXPECT_EQ(store_->Find(sid)->State, sid - 1);

  // Active holds states 0 to 3, Completed holds Archived, and Error holds Error. MachineQueue("m")
  // lists jobs 2 to 4 but not job 5: although job 5 was rebooked to m, it has since been archived.
  // Job 6 on n has ended in Error and is not listed. An empty machine ID matches nothing, even
  // though job 1 has no machine.
  EXPECT_THAT(SIDs(store_->List(QueueView::kActive)), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(SIDs(store_->List(QueueView::kCompleted)), ElementsAre(5));
  EXPECT_THAT(SIDs(store_->List(QueueView::kError)), ElementsAre(6));
  EXPECT_THAT(SIDs(store_->MachineQueue("m")), ElementsAre(2, 3, 4));
  EXPECT_THAT(SIDs(store_->MachineQueue("n")), ElementsAre());
  EXPECT_THAT(SIDs(store_->MachineQueue("")), ElementsAre());
}

// Assign sets the state and machine directly. Unlike Rebook, it leaves Archived and Error jobs in
// the machine's queue. States outside 0 to 5 are EINVAL, and an unknown SID is ENOENT. The
// assignments survive reopening the store.
TEST_F(QueueStoreTest, AssignedJobsAreReportedInEveryStateAndSurviveReopen) {
  for (int i = 0; i < 3; ++i) Add("j.json5");
  ASSERT_TRUE(store_->Assign(1, kArchived, "m").ok());
  ASSERT_TRUE(store_->Assign(2, kError, "m").ok());
  ASSERT_TRUE(store_->Assign(3, kBooked, "n").ok());
  EXPECT_TRUE(store_->Assign(3, 6, "m").Is(EINVAL));
  EXPECT_TRUE(store_->Assign(3, -1, "m").Is(EINVAL));
  EXPECT_TRUE(store_->Assign(9, kBooked, "m").Is(ENOENT));
  EXPECT_THAT(SIDs(store_->MachineQueue("m")), ElementsAre(1, 2));
  EXPECT_THAT(SIDs(store_->MachineQueue("n")), ElementsAre(3));
  Reopen();
  EXPECT_THAT(SIDs(store_->MachineQueue("m")), ElementsAre(1, 2));
  EXPECT_EQ(store_->Find(2)->State, kError);
  EXPECT_EQ(store_->Find(3)->MachineID, "n");
}

// Every operation that takes a SID reports ENOENT for an unknown one, and ending an unknown job
// creates no results folder.
TEST_F(QueueStoreTest, UnknownSIDsAreENOENT) {
  Add("j.json5");
  EXPECT_EQ(store_->Find(9).error().message(), "no such SID 9");
  EXPECT_TRUE(store_->Rebook(9, "m").error().Is(ENOENT));
  EXPECT_TRUE(store_->SetPriority(9, 1).Is(ENOENT));
  EXPECT_TRUE(store_->Delete(9).error().Is(ENOENT));
  EXPECT_TRUE(store_->Redo(9).error().Is(ENOENT));
  EXPECT_TRUE(store_->EndSimulation(9, kArchived, "", "").Is(ENOENT));
  EXPECT_TRUE(store_->SetExecuting(9, "").Is(ENOENT));
  EXPECT_TRUE(store_->SetFinished(9).Is(ENOENT));
  EXPECT_FALSE(fs::exists(dir_.path() + "/state/results/9"));
}

// For each starting state, SetExecuting is tried on one job and SetFinished on another. Executing
// is accepted only from Booked or Executing. Finished is accepted from Booked, Executing or
// Finished. A refused call leaves the state as it was.
TEST_F(QueueStoreTest, SimulatorReportsOnlyFitTheJobsState) {
  struct Case {
    int64_t from;
    bool executing_ok;
    bool finished_ok;
  } cases[] = {{kQueued, false, false},  {kBooked, true, true},     {kExecuting, true, true},
               {kFinished, false, true}, {kArchived, false, false}, {kError, false, false}};
  // Brings a queued job to the given state the way a simulator run would: Rebook, then
  // SetExecuting, then SetFinished. Ended states are reached through EndSimulation alone.
  auto put_in_state = [&](int64_t sid, int64_t state) {
    if (state >= kBooked && state <= kFinished) {
      ASSERT_TRUE(store_->Rebook(sid, "m").ok());
    }
    if (state >= kExecuting && state <= kFinished) {
      ASSERT_TRUE(store_->SetExecuting(sid, "").ok());
    }
    if (state == kFinished) {
      ASSERT_TRUE(store_->SetFinished(sid).ok());
    }
    if (state >= kArchived) {
      ASSERT_TRUE(store_->EndSimulation(sid, state, "", "").ok());
    }
  };
  for (const Case& c : cases) {
    // Two new jobs are added for each case, so earlier cases cannot affect later ones.
    int64_t a = Add("j.json5").SID, b = Add("j.json5").SID;
    put_in_state(a, c.from);
    put_in_state(b, c.from);
    Error ex = store_->SetExecuting(a, "2024-10-21T16:21:39-07:00");
    Error fin = store_->SetFinished(b);
    EXPECT_EQ(ex.ok(), c.executing_ok) << StateName(c.from) << ": " << ex.message();
    EXPECT_EQ(fin.ok(), c.finished_ok) << StateName(c.from) << ": " << fin.message();
    EXPECT_EQ(store_->Find(a)->State, c.executing_ok ? kExecuting : c.from);
    EXPECT_EQ(store_->Find(b)->State, c.finished_ok ? kFinished : c.from);
    if (!ex.ok()) {
      EXPECT_TRUE(ex.Is(EINVAL)) << ex.message();
    }
  }
}

// The estimate is stored exactly as given, including its fraction and offset. Passing an empty
// estimate marks it not valid.
TEST_F(QueueStoreTest, ExecutingCarriesTheEstimateAsGiven) {
  Add("j.json5");
  ASSERT_TRUE(store_->Rebook(1, "m").ok());
  ASSERT_TRUE(store_->SetExecuting(1, "2024-10-21T16:21:39.25+05:30").ok());
  EXPECT_EQ(store_->Find(1)->DtEstimate.Time, "2024-10-21T16:21:39.25+05:30");
  EXPECT_TRUE(store_->Find(1)->DtEstimate.Valid);
  ASSERT_TRUE(store_->SetExecuting(1, "").ok());
  EXPECT_FALSE(store_->Find(1)->DtEstimate.Valid);
}

// Archived and Error jobs count as ended. Rebook refuses them with a message naming the state and
// leaves MachineID empty.
TEST_F(QueueStoreTest, RebookRefusesEndedJobs) {
  Add("a.json5");
  Add("b.json5");
  ASSERT_TRUE(store_->EndSimulation(1, kArchived, "", "").ok());
  ASSERT_TRUE(store_->EndSimulation(2, kError, "x", "").ok());
  EXPECT_EQ(store_->Rebook(1, "m").error().message(), "SID 1 has ended (Archived)");
  EXPECT_EQ(store_->Rebook(2, "m").error().message(), "SID 2 has ended (Error)");
  EXPECT_EQ(store_->Find(1)->MachineID, "");
}

// Ending a job with an archive moves the archive to results/<SID>/results.tar.gz and stamps both
// DtCompleted and DtResults. DtCompleted matches Modified. Jobs() exposes the stored message and
// results path.
TEST_F(QueueStoreTest, EndSimulationStoresResultsAndStampsTimes) {
  Add("j.json5");
  ASSERT_TRUE(store_->BookNext("m").ok());
  ASSERT_TRUE(store_->EndSimulation(1, kError, "simulator crashed", Results("tgz")).ok());
  QueueItem item = *store_->Find(1);
  EXPECT_EQ(item.State, kError);
  EXPECT_TRUE(item.DtCompleted.Valid);
  EXPECT_TRUE(item.DtResults.Valid);
  EXPECT_EQ(item.DtCompleted.Time, item.Modified);
  std::string results = dir_.path() + "/state/results/1/results.tar.gz";
  EXPECT_EQ(ReadFile(results), "tgz");
  ASSERT_EQ(store_->Jobs().size(), 1u);
  EXPECT_EQ(store_->Jobs()[0].message, "simulator crashed");
  EXPECT_EQ(store_->Jobs()[0].results, results);
  // A report without an archive leaves the results time alone.
  Add("k.json5");
  ASSERT_TRUE(store_->EndSimulation(2, kError, "lost", "").ok());
  EXPECT_TRUE(store_->Find(2)->DtCompleted.Valid);
  EXPECT_FALSE(store_->Find(2)->DtResults.Valid);
}

// Redo returns the job to Queued and clears its machine, all three dates and the stored message.
// The job file is kept, so another machine can book the job again.
TEST_F(QueueStoreTest, RedoRequeuesWithoutMachineOrDates) {
  Add("j.json5");
  ASSERT_TRUE(store_->BookNext("m").ok());
  ASSERT_TRUE(store_->SetExecuting(1, "2024-10-21T16:21:39Z").ok());
  ASSERT_TRUE(store_->EndSimulation(1, kError, "x", Results("r")).ok());
  auto redone = store_->Redo(1);
  ASSERT_TRUE(redone.ok());
  EXPECT_EQ(redone->State, kQueued);
  EXPECT_EQ(redone->MachineID, "");
  EXPECT_FALSE(redone->DtEstimate.Valid);
  EXPECT_FALSE(redone->DtCompleted.Valid);
  EXPECT_FALSE(redone->DtResults.Valid);
  EXPECT_EQ(store_->Jobs()[0].message, "");
  EXPECT_EQ((*store_->BookNext("n"))->SID, 1);  // bookable again, with its file
}

// Delete removes the job file, the results folder and the job's entry in the views.
TEST_F(QueueStoreTest, DeleteRemovesFileAndResults) {
  QueueItem item = Add("j.json5");
  ASSERT_TRUE(store_->EndSimulation(1, kArchived, "", Results("r")).ok());
  ASSERT_TRUE(store_->Delete(1).ok());
  EXPECT_FALSE(fs::exists(store_->JobFilePath(item)));
  EXPECT_FALSE(fs::exists(dir_.path() + "/state/results/1"));
  EXPECT_TRUE(store_->List(QueueView::kCompleted).empty());
}

// After reopening, the stored item serialises identically and keeps its message. The next SID is 3
// even though job 2 was deleted, and no temporary queue file is left behind.
TEST_F(QueueStoreTest, QueueSurvivesReopenAndSIDsAreNotReused) {
  Add("a.json5", 3);
  Add("b.json5");
  ASSERT_TRUE(store_->BookNext("m").ok());
  ASSERT_TRUE(store_->EndSimulation(1, kError, "why", "").ok());
  ASSERT_TRUE(store_->Delete(2).ok());
  std::vector<StoredJob> before = store_->Jobs();
  Reopen();
  std::vector<StoredJob> after = store_->Jobs();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(DumpJson(QueueItemJson(after[0].item)), DumpJson(QueueItemJson(before[0].item)));
  EXPECT_EQ(after[0].message, "why");
  EXPECT_EQ(Add("c.json5").SID, 3);
  EXPECT_FALSE(fs::exists(dir_.path() + "/state/queue.json.tmp"));
}

// The damaged texts are a truncated document, a SID given as a string, and Jobs given as an
// object. store_ is reset first so no open store touches the file. Each failure is EINVAL and its
// message names the queue file's path.
TEST_F(QueueStoreTest, OpenRefusesADamagedQueue) {
  store_.reset();
  std::string path = dir_.path() + "/state/queue.json";
  for (const char* text :
       {"{\"NextSID\":", "{\"Jobs\":[{\"Item\":{\"SID\":\"1\"}}]}", "{\"Jobs\":{}}"}) {
    WriteFile(path, text);
    auto opened = QueueStore::Open(dir_.path() + "/state");
    EXPECT_TRUE(opened.error().Is(EINVAL)) << text;
    EXPECT_THAT(opened.error().message(), HasSubstr(path)) << text;
  }
}

// Anything left in the incoming directory is removed when the store is opened again.
TEST_F(QueueStoreTest, OpenEmptiesIncoming) {
  WriteFile(store_->IncomingDir() + "/left-over", "x");
  Reopen();
  EXPECT_TRUE(fs::is_empty(store_->IncomingDir()));
}

// ---- multipart reply --------------------------------------------------------

std::shared_ptr<ReplyFile> FileWith(const TempDir& dir, const std::string& name,
                                    const std::string& content) {
  // The reply file reuses one fixed path in dir, so each call overwrites the previous content.
  std::string path = dir.path() + "/reply-file";
  WriteFile(path, content);
  auto file = std::make_shared<ReplyFile>();
  // The descriptor is opened read-only, and size is taken from the content, so it matches the
  // bytes just written.
  file->fd = OpenFile(path, O_RDONLY).value();
  file->size = content.size();
  file->filename = name;
  return file;
}

// Reads the reply by offset in pieces of at most chunk bytes until length is reached. It stops on
// an error or an empty piece, so a reply shorter than length cannot loop forever.
std::string WholeBody(const MultipartReply& reply, uint64_t length, uint64_t chunk) {
  std::string body;
  for (uint64_t off = 0; off < length;) {
    auto piece = reply.Read(off, std::min(chunk, length - off));
    EXPECT_TRUE(piece.ok()) << piece.error().message();
    if (!piece.ok() || piece->empty()) break;
    body += *piece;
    off += piece->size();
  }
  return body;
}

TEST(MultipartReply, JsonPartThenFilePartWithTheBytes) {
  TempDir dir;
  // The bytes include an embedded NUL, so the string length is taken from sizeof minus the
  // terminator rather than by stopping at the NUL. The CRLF followed by dashes checks that file
  // content looking like a delimiter is carried through unchanged.
  static constexpr char kBytes[] = "\x1f\x8b\0binary\r\n--not-a-delimiter";
  std::string bytes(kBytes, sizeof kBytes - 1);
  MultipartReply reply(R"({"SID":7})", FileWith(dir, "pkg.tar.gz", bytes), "BOUNDARY");
  EXPECT_EQ(reply.ContentType(), "multipart/form-data; boundary=BOUNDARY");
  // Read in odd-sized pieces, so every region boundary is crossed mid-read.
  for (uint64_t chunk : {1, 7, 64, 1 << 20}) {
    std::string body = WholeBody(reply, reply.Length(), chunk);
    EXPECT_EQ(body.size(), reply.Length());
    ParsedMultipart parsed = ParseMultipart(body, "BOUNDARY");
    ASSERT_EQ(parsed.parts.size(), 2u) << chunk;
    // closed means the parser found the final closing delimiter.
    EXPECT_TRUE(parsed.closed);
    EXPECT_EQ(parsed.parts[0].headers, "Content-Disposition: form-data; name=\"json\"");
    EXPECT_EQ(parsed.parts[0].content, R"({"SID":7})");
    EXPECT_EQ(parsed.parts[1].headers,
              "Content-Disposition: form-data; name=\"file\"; filename=\"pkg.tar.gz\"\r\n"
              "Content-Type: application/octet-stream");
    EXPECT_EQ(parsed.parts[1].content, bytes);
  }
}

// DamagedLength is shorter than Length. Reading only that far gives both part headers but just 500
// of the 1000 file bytes, and no closing delimiter.
TEST(MultipartReply, DamagedBodyEndsInsideTheFileWithoutClosingDelimiter) {
  TempDir dir;
  std::string bytes(1000, 'x');
  MultipartReply reply("{}", FileWith(dir, "j.json5", bytes), "B");
  std::string body = WholeBody(reply, reply.DamagedLength(), 4096);
  EXPECT_EQ(body.size(), reply.DamagedLength());
  EXPECT_LT(reply.DamagedLength(), reply.Length());
  ParsedMultipart parsed = ParseMultipart(body, "B");
  EXPECT_FALSE(parsed.closed);
  ASSERT_EQ(parsed.parts.size(), 2u);
  EXPECT_EQ(parsed.parts[1].content, std::string(500, 'x'));
}

// Each boundary is 60 lowercase hexadecimal characters, and two calls give different boundaries.
TEST(MultipartReply, BoundariesAreFreshHexadecimal) {
  std::string a = MultipartReply::RandomBoundary(), b = MultipartReply::RandomBoundary();
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// Quotes and backslashes are escaped with a backslash. CR and LF are percent-encoded so they
// cannot end the header line. Spaces and other characters pass through unchanged.
TEST(QuoteFilename, EscapesWhatCouldEndTheParameterOrHeader) {
  EXPECT_EQ(QuoteFilename("plain name.json5"), "plain name.json5");
  EXPECT_EQ(QuoteFilename(R"(a"b\c)"), R"(a\"b\\c)");
  EXPECT_EQ(QuoteFilename("x\r\nSet: y"), "x%0D%0ASet: y");
}

// ---- decoding commands ------------------------------------------------------

CommandRequest JsonRequest(std::string body) {
  CommandRequest r;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// The "data" part is a form field carrying the JSON in its content. The optional "file" part has a
// filename and refers to an already saved path of 3 bytes.
CommandRequest UploadRequest(std::string data, bool with_file = true) {
  CommandRequest r;
  r.content_type = "multipart/form-data; boundary=x";
  r.multipart = true;
  r.parts.push_back(UploadPart{"data", "", "", data, "", data.size()});
  if (with_file) r.parts.push_back(UploadPart{"file", "r.tar.gz", "", "", "/in/part-1", 3});
  return r;
}

// Member names match in any case, either at the top level or inside Data. Book reads machineid
// from data and ignores extra members. GetConfig takes SID from the top level, and a null Data is
// accepted. Uploads take SID and Message from the data field, and file_path from the file part.
TEST(DecodeCommand, ReadsEachFormsFieldsAnyCase) {
  auto book = DecodeCommand(JsonRequest(
      R"({"command":"Book","USERNAME":"vexd","data":{"machineid":"m-1","CPUs":10,"x":1}})"));
  ASSERT_TRUE(book.ok()) << book.error().message();
  EXPECT_EQ(book->name, "Book");
  EXPECT_EQ(book->username, "vexd");
  EXPECT_EQ(book->machine_id, "m-1");

  auto prio = DecodeCommand(
      JsonRequest(R"({"Command":"Priority","Username":"ann","Data":{"SID":4,"Priority":-2}})"));
  ASSERT_TRUE(prio.ok());
  EXPECT_EQ(prio->sid, 4);
  EXPECT_EQ(prio->priority, -2);

  auto config = DecodeCommand(JsonRequest(R"({"Command":"GetConfig","Username":"ann","SID":42})"));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->sid, 42);

  auto list =
      DecodeCommand(JsonRequest(R"({"Command":"GetActiveQueue","Username":"a","Data":null})"));
  EXPECT_TRUE(list.ok());

  auto end = DecodeCommand(UploadRequest(
      R"({"Command":"SimulationErrorWithFile","Username":"vexd","SID":9,"Filename":"results.tar.gz","Message":"died"})"));
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(end->sid, 9);
  EXPECT_EQ(end->message, "died");
  EXPECT_EQ(end->file_path, "/in/part-1");

  auto add = DecodeCommand(UploadRequest(
      R"({"Command":"NewSimulation","Username":"ann","Data":{"FileContent":"","OriginalFilename":"j.json5","Name":"N","Priority":2,"Description":"d","URL":"u"}})"));
  ASSERT_TRUE(add.ok()) << add.error().message();
  EXPECT_EQ(add->new_job.Username, "ann");
  EXPECT_EQ(add->new_job.OriginalFilename, "j.json5");
  EXPECT_EQ(add->new_job.Name, "N");
  EXPECT_EQ(add->new_job.Priority, 2);
  EXPECT_EQ(add->new_job.Description, "d");
  EXPECT_EQ(add->new_job.URL, "u");
}

// Each case must fail with EINVAL and a message containing the given text. The request variants
// are built by editing the parts of a valid upload.
TEST(DecodeCommand, RefusesMalformedRequests) {
  CommandRequest text_plain = JsonRequest(R"({"Command":"GetActiveQueue"})");
  text_plain.content_type = "text/plain";
  CommandRequest data_as_file = UploadRequest(R"({"Command":"EndSimulation","SID":1})");
  data_as_file.parts[0].filename = "data.json";
  CommandRequest file_as_field = UploadRequest(R"({"Command":"EndSimulation","SID":1})");
  file_as_field.parts[1].filename = "";
  CommandRequest no_data = UploadRequest("{}");
  no_data.parts.erase(no_data.parts.begin());
  struct Case {
    const char* what;
    CommandRequest request;
    const char* want;
  } cases[] = {
      {"empty body", JsonRequest(""), "unexpected end of JSON input"},
      {"bad JSON", JsonRequest("{\"Command\":"), "body is not JSON"},
      {"not an object", JsonRequest("[1]"), "not a JSON object"},
      {"no command", JsonRequest(R"({"Username":"a"})"), "no \"Command\""},
      {"unknown command", JsonRequest(R"({"Command":"Bok"})"), "unknown command \"Bok\""},
      {"command not a string", JsonRequest(R"({"Command":1})"), "\"Command\""},
      {"wrong content type", text_plain, "unsupported Content-Type \"text/plain\""},
      {"upload sent as JSON", JsonRequest(R"({"Command":"NewSimulation","Data":{}})"),
       "NewSimulation must be sent as multipart/form-data"},
      {"JSON command uploaded", UploadRequest(R"({"Command":"Book"})"),
       "Book is not sent as a multipart upload"},
      {"no file part", UploadRequest(R"({"Command":"EndSimulation"})", false),
       "without a \"file\" part"},
      {"no data part", no_data, "without a \"data\" field"},
      {"data as a file", data_as_file, "\"data\" must be a form field"},
      {"file as a field", file_as_field, "\"file\" part has no filename"},
      {"SID as text", JsonRequest(R"({"Command":"GetSID","Data":{"SID":"4"}})"),
       "GetSID: member \"SID\": want an integer, got string"},
      {"Data not an object", JsonRequest(R"({"Command":"GetSID","Data":[4]})"),
       "member \"Data\": want an object, got array"},
      {"bare SID wrong type", JsonRequest(R"({"Command":"SimulationError","SID":1.5})"),
       "SimulationError: member \"SID\""},
  };
  // ASSERT stops the test at the first request that decodes successfully when it should not.
  for (const Case& c : cases) {
    auto decoded = DecodeCommand(c.request);
    ASSERT_FALSE(decoded.ok()) << c.what;
    EXPECT_TRUE(decoded.error().Is(EINVAL)) << c.what;
    EXPECT_THAT(decoded.error().message(), HasSubstr(c.want)) << c.what;
  }
}

// ---- behaviours -------------------------------------------------------------

TEST(Behaviours, SetsAllOrNothing) {
  // Set takes an object mapping command names to behaviour words: "503" means unavailable and
  // "damaged" means damaged. Commands that are not named stay normal.
  Behaviours b;
  ASSERT_TRUE(b.Set(Json::parse(R"({"Book":"503","GetConfig":"damaged"})")).ok());
  EXPECT_EQ(b.For("Book"), Behaviour::kUnavailable);
  EXPECT_EQ(b.For("GetConfig"), Behaviour::kDamaged);
  EXPECT_EQ(b.For("Rebook"), Behaviour::kNormal);
  // Each bad table pairs a valid Rebook entry with an error: an unknown command, an unknown word,
  // a non-string value, or a non-object table. Rebook stays normal, so no part of a rejected table
  // is applied.
  for (const char* bad : {R"({"Rebook":"hang","Bok":"503"})", R"({"Rebook":"hang","Book":"slow"})",
                          R"({"Rebook":"hang","Book":5})", R"(["Book"])"}) {
    EXPECT_TRUE(b.Set(Json::parse(bad)).Is(EINVAL)) << bad;
    EXPECT_EQ(b.For("Rebook"), Behaviour::kNormal) << bad;
  }
  // The key "*" sets every command, and Table then lists one entry for each name in CommandNames.
  ASSERT_TRUE(b.Set(Json::parse(R"({"*":"textplain"})")).ok());
  Json table = b.Table();
  EXPECT_EQ(table.size(), CommandNames().size());
  for (const auto& [command, behaviour] : table.items()) {
    EXPECT_EQ(behaviour, "textplain") << command;
  }
  // SetFromOption takes "Command=word"; text without "=" is EINVAL.
  ASSERT_TRUE(b.SetFromOption("Book=truncated").ok());
  EXPECT_EQ(b.For("Book"), Behaviour::kTruncated);
  EXPECT_TRUE(b.SetFromOption("Book").Is(EINVAL));
}

TEST(Behaviours, HangLastsUntilTheBehaviourChanges) {
  Behaviours b;
  ASSERT_TRUE(b.Set(Json::parse(R"({"Book":"hang"})")).ok());
  // BeginHang reserves a hang slot before the thread waits, and hanging() counts the waiters being
  // held.
  ASSERT_TRUE(b.BeginHang());
  std::atomic<bool> released{false};
  std::thread held([&] {
    b.WaitWhileHanging("Book");
    released = true;
  });
  // The sleeps give the thread time to block. They only show that it has not been released yet;
  // they do not prove that it is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(released);
  EXPECT_EQ(b.hanging(), 1);
  // Changing a different command does not release the Book waiter; setting Book to normal does.
  ASSERT_TRUE(b.Set(Json::parse(R"({"Rebook":"503"})")).ok());  // another command: still held
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(released);
  ASSERT_TRUE(b.Set(Json::parse(R"({"Book":"normal"})")).ok());
  held.join();
  EXPECT_TRUE(released);
  EXPECT_EQ(b.hanging(), 0);
}

// With every command set to hang, all kMaxHanging slots are taken, so one more BeginHang returns
// false. Stop releases every waiter even though the behaviour is still hang, and the count returns
// to zero.
TEST(Behaviours, StopEndsHangsAndLimitsHowManyAreHeld) {
  Behaviours b;
  ASSERT_TRUE(b.Set(Json::parse(R"({"*":"hang"})")).ok());
  std::vector<std::thread> held;
  for (int i = 0; i < Behaviours::kMaxHanging; ++i) {
    ASSERT_TRUE(b.BeginHang());
    // The threads capture b by reference, so they are all joined before b goes out of scope.
    held.emplace_back([&] { b.WaitWhileHanging("GetSID"); });
  }
  EXPECT_FALSE(b.BeginHang());
  b.Stop();
  for (std::thread& t : held) t.join();
  EXPECT_EQ(b.hanging(), 0);
}

}  // namespace
}  // namespace velk::standin
