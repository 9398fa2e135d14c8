#include "vkc/job_commands.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::vkc {
namespace {

TEST(ClassifyJobFile, ByEndingWithCaseCounting) {
  struct Case {
    std::string path;
    JobFileKind kind;
  } const cases[] = {
      {"job.json5", JobFileKind::kSimulationFile},
      {"dir/job.json5", JobFileKind::kSimulationFile},
      {"pkg.tar.gz", JobFileKind::kPackage},
      {"x.gz", JobFileKind::kPackage},
      {"job.JSON5", JobFileKind::kInvalid},
      {"pkg.tgz", JobFileKind::kInvalid},
      {"pkg.GZ", JobFileKind::kInvalid},
      {"job.json", JobFileKind::kInvalid},
      {"json5", JobFileKind::kInvalid},
      {".json5", JobFileKind::kSimulationFile},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyJobFile(c.path), c.kind) << c.path;
}

TEST(DecodeSimulationConfig, ReadsNameUserAndBase64Data) {
  struct Case {
    std::string doc, name, user, data;
  } const cases[] = {
      {R"({})", "", "", ""},
      {R"({"SimulationName":"Alpha","Other":[1,2]})", "Alpha", "", ""},
      {R"({"simulationname":"beta","USERNAME":"bob","data":"aGVsbG8="})", "beta", "bob", "hello"},
      {R"({"Data":"aGk="})", "", "", "hi"},
      {R"({"Data":"aGVs\nbG8h"})", "", "", "hello!"},
      {R"({"Data":""})", "", "", ""},
      {R"({"Data":null,"Username":null})", "", "", ""},
  };
  for (const Case& c : cases) {
    Result<Config> config = decodeSimulationConfig(nlohmann::ordered_json::parse(c.doc));
    ASSERT_TRUE(config.ok()) << c.doc << ": " << config.error().message();
    EXPECT_EQ(config->SimulationName, c.name) << c.doc;
    EXPECT_EQ(config->Username, c.user) << c.doc;
    EXPECT_EQ(config->Data, c.data) << c.doc;
  }
}

TEST(DecodeSimulationConfig, RefusesMembersOfTheWrongType) {
  struct Case {
    std::string doc, message;
  } const cases[] = {
      {R"({"Data":{"a":1}})", "json: member \"Data\": want a string, got object"},
      {R"({"Username":42})", "json: member \"Username\": want a string, got number 42"},
      {R"({"SimulationName":true})", "json: member \"SimulationName\": want a string, got boolean"},
      {R"({"Data":"abc"})", "json: member \"Data\": illegal base64 data at input byte 0"},
      {R"({"Data":"ab$d"})", "json: member \"Data\": illegal base64 data at input byte 2"},
      {R"({"Data":"a=bc"})", "json: member \"Data\": illegal base64 data at input byte 1"},
      {R"({"Data":"ab=c"})", "json: member \"Data\": illegal base64 data at input byte 3"},
      {R"([])", "json: want an object, got array"},
  };
  for (const Case& c : cases) {
    Result<Config> config = decodeSimulationConfig(nlohmann::ordered_json::parse(c.doc));
    ASSERT_FALSE(config.ok()) << c.doc;
    EXPECT_EQ(config.error().message(), c.message);
    EXPECT_TRUE(config.error().Is(EINVAL));
  }
}

}  // namespace
}  // namespace velk::vkc
