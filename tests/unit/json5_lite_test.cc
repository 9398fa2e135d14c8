/*
 * Checks ParseJson5Lite against a table of JSON5 inputs and the compact JSON each must dump to,
 * where a null expectation means the parse must fail with an EBADMSG error. It also checks
 * FindMember's lookup order on an object and its null result on a non-object.
 */
#include "testbed/orvix/json5_lite.h"

#include <gtest/gtest.h>

namespace velk::standin {
namespace {

struct Case {
  const char* json5;
  const char* json;  // nullptr: must fail
};

// The expected texts list members in sorted key order, as the dump prints them, so "$c" comes
// before "a" whatever order the input gave.
TEST(ParseJson5Lite, ReadsTheJson5OfJobFiles) {
  const Case cases[] = {
      {R"({"a": 1})", R"({"a":1})"},
      {"{a: 1, b_2: true, $c: null}", R"({"$c":null,"a":1,"b_2":true})"},
      {"{a: 'it\\'s \"x\"'}", R"({"a":"it's \"x\""})"},
      {"// head\n{a: /* mid */ 1, // tail\n}", R"({"a":1})"},
      {"{a: [1, 2,], b: {c: 3,},}", R"({"a":[1,2],"b":{"c":3}})"},
      {"{a: 1, /* x */ }", R"({"a":1})"},
      {R"({"url": "http://h/x//y", "s": "/* no comment */"})",
       R"({"s":"/* no comment */","url":"http://h/x//y"})"},
      {"{a: 'one, }'}", R"({"a":"one, }"})"},
      {"{a /* c */ : 2}", R"({"a":2})"},
      {"{a: 1 /* open", nullptr},
      {"{a: 'open}", nullptr},
      {"{a: Infinity}", nullptr},
      {"{a: 1", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto doc = ParseJson5Lite(c.json5);
    if (c.json == nullptr) {
      EXPECT_FALSE(doc.ok()) << c.json5;
      EXPECT_TRUE(doc.error().Is(EBADMSG)) << c.json5;
    } else {
      // ASSERT rather than EXPECT, so a failed parse stops the test before doc is dereferenced in
      // the dump below.
      ASSERT_TRUE(doc.ok()) << c.json5 << ": " << doc.error().message();
      EXPECT_EQ(doc->dump(), c.json) << c.json5;
    }
  }
}

// A member whose name matches exactly wins over one that differs only in case, so "RunSeconds"
// gives 2 and not 1. "other" finds "Other" only by ignoring case.
TEST(FindMember, PrefersExactNameThenIgnoresCase) {
  auto doc = nlohmann::json::parse(R"({"runseconds": 1, "RunSeconds": 2, "Other": 3})");
  ASSERT_NE(FindMember(doc, "RunSeconds"), nullptr);
  EXPECT_EQ(*FindMember(doc, "RunSeconds"), 2);
  ASSERT_NE(FindMember(doc, "other"), nullptr);
  EXPECT_EQ(*FindMember(doc, "other"), 3);
  EXPECT_EQ(FindMember(doc, "missing"), nullptr);
  EXPECT_EQ(FindMember(nlohmann::json::array(), "a"), nullptr);
}

}  // namespace
}  // namespace velk::standin
