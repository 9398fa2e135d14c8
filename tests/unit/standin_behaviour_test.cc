/*
 * Tests ReadStandinBehaviour, which reads the optional standin object of a job's JSON into a
 * behaviour record. Without that object every field keeps its default. Its members, with key and
 * member names matched without regard to case, override the defaults, and unknown members are
 * ignored. A standin value or member of the wrong JSON type makes the read fail with EINVAL.
 */
#include "testbed/orvix/standin_behaviour.h"

#include <gtest/gtest.h>

namespace velk::standin {
namespace {

// The defaults are three seconds of running, 1000 result bytes, no finish file and no failure
// modes, with fd reporting and dispatcher notification both on.
TEST(ReadStandinBehaviour, NoStandinObjectGivesDefaults) {
  auto b = ReadStandinBehaviour(nlohmann::json::parse(R"({"Name": "job"})"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->RunSeconds, 3);
  EXPECT_EQ(b->ResultBytes, 1000);
  EXPECT_EQ(b->FinishFile, "");
  EXPECT_FALSE(b->FatalError);
  EXPECT_FALSE(b->NeverListen);
  EXPECT_FALSE(b->CrashWithoutResults);
  EXPECT_TRUE(b->ReportFds);
  EXPECT_TRUE(b->TellDispatcher);
}

TEST(ReadStandinBehaviour, MembersOverrideDefaults) {
  auto b = ReadStandinBehaviour(nlohmann::json::parse(R"({"standin": {
      "RunSeconds": 0, "FinishFile": "stop", "listenafterseconds": 4, "FatalError": true, "FatalMessage": "boom",
      "NeverListen": true, "CrashWithoutResults": true, "ResultBytes": 5,
      "ReportFds": false, "TellDispatcher": false, "Unknown": [1]}})"));
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->RunSeconds, 0);
  EXPECT_EQ(b->FinishFile, "stop");
  EXPECT_EQ(b->ListenAfterSeconds, 4);
  EXPECT_TRUE(b->FatalError);
  EXPECT_EQ(b->FatalMessage, "boom");
  EXPECT_TRUE(b->NeverListen);
  EXPECT_TRUE(b->CrashWithoutResults);
  EXPECT_EQ(b->ResultBytes, 5);
  EXPECT_FALSE(b->ReportFds);
  EXPECT_FALSE(b->TellDispatcher);
}

// Integer members must be whole numbers, and ResultBytes must not be negative. A string or a
// fraction for RunSeconds fails rather than being converted.
TEST(ReadStandinBehaviour, WrongTypesFailNamingTheMember) {
  const char* cases[] = {
      R"({"Standin": 1})",
      R"({"Standin": {"RunSeconds": "3"}})",
      R"({"Standin": {"RunSeconds": 1.5}})",
      R"({"Standin": {"ResultBytes": -1}})",
      R"({"Standin": {"FatalError": 1}})",
      R"({"Standin": {"FatalMessage": false}})",
  };
  for (const char* c : cases) {
    auto b = ReadStandinBehaviour(nlohmann::json::parse(c));
    ASSERT_FALSE(b.ok()) << c;
    EXPECT_TRUE(b.error().Is(EINVAL)) << c;
  }
  // The message starts with "read Standin" and names the member that failed.
  auto b = ReadStandinBehaviour(nlohmann::json::parse(R"({"Standin": {"ReportFds": "yes"}})"));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "read Standin: member ReportFds must be true or false");
}

}  // namespace
}  // namespace velk::standin
