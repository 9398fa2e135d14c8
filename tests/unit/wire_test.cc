/*
 * Tests the JSON wire codec. Records list their members in a kWireFields tuple of name and
 * member-pointer pairs; Encode writes them in that order and Decode fills them back. Decode has
 * two ways in. wire_internal::DecodeDirect reads text straight into the record and declines
 * anything in doubt. The tree path, ParseJson then FromJson, is the reference. Most tests check
 * that whenever the direct reader accepts, its record equals the tree's, and that Decode always
 * gives the tree's record or the tree's exact error. The rest fix name matching, messages with
 * member paths, error codes (EINVAL for wrong types, EBADMSG for syntax), the nesting limit, and
 * behaviour on cut-off or damaged input.
 */
#include "common/wire.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "common/json5.h"

namespace velk {
namespace {

// A small record used both as an object member and as a list element; the defaulted == lets whole
// decoded records be compared at once.
struct Inner {
  int64_t N = 0;
  std::string S;

  // The tuple order is the order Encode writes in. The quoted names are what Decode matches,
  // exactly first and then without regard to case.
  static constexpr auto kWireFields =
      std::make_tuple(WireField{"N", &Inner::N}, WireField{"S", &Inner::S});
  friend bool operator==(const Inner&, const Inner&) = default;
};

// One member of every kind the codec supports.
struct Sample {
  std::string Text;
  int64_t Big = 0;
  int Small = 0;
  bool Flag = false;
  double Ratio = 0;
  // A Time keeps the offset it was parsed with, so it encodes back to the same text.
  Time When;
  // An ordered_json keeps the member order of the text, which plain nlohmann::json would sort.
  nlohmann::ordered_json Raw;
  std::vector<Inner> List;
  Inner Nested;
  std::vector<int64_t> Numbers;

  // Each member of Sample is listed once, so every member kind the codec supports is both encoded
  // and decoded.
  static constexpr auto kWireFields =
      std::make_tuple(WireField{"Text", &Sample::Text}, WireField{"Big", &Sample::Big},
                      WireField{"Small", &Sample::Small}, WireField{"Flag", &Sample::Flag},
                      WireField{"Ratio", &Sample::Ratio}, WireField{"When", &Sample::When},
                      WireField{"Raw", &Sample::Raw}, WireField{"List", &Sample::List},
                      WireField{"Nested", &Sample::Nested}, WireField{"Numbers", &Sample::Numbers});
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Fills every member with a value at or near an edge, so one round trip covers signs, limits,
// non-ASCII text, offsets and order.
Sample FilledSample() {
  Sample s;
  s.Text = "h\xc3\xa9llo \"w\"";  // UTF-8 and an escaped quote
  // INT64_MIN is written as -max - 1 because the literal 9223372036854775808 does not fit in
  // int64_t before negation.
  s.Big = -9223372036854775807 - 1;
  s.Small = 2147483647;
  s.Flag = true;
  s.Ratio = 0.25;
  // A negative offset and a half-second fraction are both needed to show that neither is lost in a
  // round trip.
  s.When = *ParseRfc3339("2024-10-21T16:21:39.5-07:00");
  s.Raw = nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null]})");
  s.List = {{1, "one"}, {2, "two"}};
  s.Nested = {7, "seven"};
  s.Numbers = {3, -4};
  return s;
}

// This is exactly Encode(FilledSample()); the encode, decode, prefix and damage tests all start
// from it.
constexpr const char* kFilledText =
    R"({"Text":"héllo \"w\"","Big":-9223372036854775808,"Small":2147483647,"Flag":true,)"
    R"("Ratio":0.25,"When":"2024-10-21T16:21:39.5-07:00","Raw":{"z":1,"a":[true,null]},)"
    R"("List":[{"N":1,"S":"one"},{"N":2,"S":"two"}],"Nested":{"N":7,"S":"seven"},)"
    R"("Numbers":[3,-4]})";

// The zero record pins the defaults: a zero double is written "0.0", the zero Time is
// "0001-01-01T00:00:00Z", an empty Raw is null and empty vectors are [].
TEST(WireEncode, WritesEveryMemberByNameInDeclaredOrder) {
  EXPECT_EQ(Encode(Sample{}),
            R"({"Text":"","Big":0,"Small":0,"Flag":false,"Ratio":0.0,)"
            R"("When":"0001-01-01T00:00:00Z","Raw":null,"List":[],"Nested":{"N":0,"S":""},)"
            R"("Numbers":[]})");
  EXPECT_EQ(Encode(FilledSample()), kFilledText);
}

// Bytes that are not valid UTF-8 are replaced by the U+FFFD replacement character and encoding
// still succeeds, both in a top-level string and in a list element's string.
TEST(WireEncode, ReplacesInvalidUtf8InsteadOfFailing) {
  Sample s;
  s.Text =
      "a\xff"
      "b";
  s.List = {{0, "\xc3"}};  // cut-off two-byte sequence
  const std::string text = Encode(s);
  EXPECT_NE(text.find("\"Text\":\"a\xef\xbf\xbd"
                      "b\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"S\":\"\xef\xbf\xbd\""), std::string::npos) << text;
}

// The offset is stored in seconds: -7 * 3600 = -25200. Encoding the decoded record gives the
// original text byte for byte, Raw's "z" before "a" included.
TEST(WireDecode, RoundTripKeepsValuesOffsetsAndRawMemberOrder) {
  Result<Sample> back = Decode<Sample>(kFilledText);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, FilledSample());
  EXPECT_EQ(back->When.offset, -7 * 3600);
  EXPECT_EQ(Encode(*back), kFilledText);
}

// The cases fix the rules. An exact name beats a case-insensitive match wherever it stands.
// Unknown members are skipped. Null or absent leaves zero, a null list element becomes a default
// Inner, and a top-level null gives an empty record. The integer limits are accepted, and an
// integer is taken for a double.
TEST(WireDecode, MatchesNamesExactlyThenWithoutCase) {
  struct Case {
    const char* json;
    void (*fill)(Sample&);  // sets what the decoded record must hold
  };
  const Case cases[] = {
      {R"({"text":"lower"})", [](Sample& s) { s.Text = "lower"; }},
      {R"({"TEXT":"upper","big":5,"nested":{"n":3,"s":"x"}})",
       [](Sample& s) {
         s.Text = "upper";
         s.Big = 5;
         s.Nested = {3, "x"};
       }},
      // The exact name wins wherever it stands.
      {R"({"text":"lower","Text":"exact"})", [](Sample& s) { s.Text = "exact"; }},
      {R"({"Text":"exact","text":"lower"})", [](Sample& s) { s.Text = "exact"; }},
      // Unknown members are ignored, whatever their type.
      {R"({"Unknown":{"deep":[1,2]},"Tex":"x","Big":1})", [](Sample& s) { s.Big = 1; }},
      // Missing members and null leave zero.
      {R"({})", [](Sample&) {}},
      {R"({"Text":null,"Big":null,"When":null,"Raw":null,"List":null,"Nested":null})",
       [](Sample&) {}},
      {R"({"List":[null,{"n":2}]})",
       [](Sample& s) {
         s.List = {{0, ""}, {2, ""}};
       }},
      {R"(null)", [](Sample&) {}},
      // Boundaries of the integer types.
      {R"({"Big":9223372036854775807,"Small":-2147483648})",
       [](Sample& s) {
         s.Big = 9223372036854775807;
         s.Small = -2147483647 - 1;
       }},
      {R"({"Ratio":3})", [](Sample& s) { s.Ratio = 3.0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Sample want;
    // Each expected record starts as a default Sample, so fill states only what the input changes.
    c.fill(want);
    Result<Sample> got = Decode<Sample>(c.json);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

// Every type error is EINVAL and names the member by its declared name even when the text spells
// it differently ("big" gives "Big"). Nested members join with dots and list items add [index]. An
// exponent makes the value a number rather than an integer, so 1e2 is reported as 100.0.
TEST(WireDecode, WrongTypesNameTheMember) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"Big":"1"})", R"(json: member "Big": want an integer, got string)"},
      {R"({"Big":1.5})", R"(json: member "Big": want an integer, got number 1.5)"},
      {R"({"big":1e2})", R"(json: member "Big": want an integer, got number 100.0)"},
      {R"({"Big":9223372036854775808})",
       R"(json: member "Big": number 9223372036854775808 out of range for an integer field)"},
      {R"({"Small":2147483648})",
       R"(json: member "Small": number 2147483648 out of range for an integer field)"},
      {R"({"Small":-2147483649})",
       R"(json: member "Small": number -2147483649 out of range for an integer field)"},
      {R"({"Flag":1})", R"(json: member "Flag": want a boolean, got number 1)"},
      {R"({"Text":5})", R"(json: member "Text": want a string, got number 5)"},
      {R"({"Text":{}})", R"(json: member "Text": want a string, got object)"},
      {R"({"Ratio":"1"})", R"(json: member "Ratio": want a number, got string)"},
      {R"({"When":5})", R"(json: member "When": want an RFC 3339 time string, got number 5)"},
      {R"({"When":"yesterday"})",
       R"(json: member "When": parsing time "yesterday": want a date of the form YYYY-MM-DD)"},
      {R"({"List":{}})", R"(json: member "List": want an array, got object)"},
      {R"({"List":[{"N":1},{"n":"x"}]})",
       R"(json: member "List[1].N": want an integer, got string)"},
      {R"({"Nested":{"S":[]}})", R"(json: member "Nested.S": want a string, got array)"},
      {R"({"Nested":true})", R"(json: member "Nested": want an object, got boolean)"},
      {R"({"Numbers":[1,[2]]})", R"(json: member "Numbers[1]": want an integer, got array)"},
      {R"([1])", R"(json: want an object, got array)"},
      {R"("text")", R"(json: want an object, got string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Sample> got = Decode<Sample>(c.json);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(EINVAL));
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Decode reads most text straight into the record and leaves the rest to the
// tree; the record it gives must be the tree's in every case it takes.
Result<Sample> DecodeByTree(std::string_view text) {
  Result<nlohmann::ordered_json> j = ParseJson(text);
  // A parse error is passed on unchanged so that its message can be compared with Decode's.
  if (!j) return j.error();
  Sample out;
  // FromJson fills a default record, matching what Decode starts from.
  if (Error e = FromJson(*j, out); !e.ok()) return e;
  return out;
}

// Whether the direct reader took `text`, and if so, that the tree agrees.
bool DirectAgreesWithTree(std::string_view text) {
  Sample direct;
  // A false result means the direct reader declined the text, and then there is nothing to
  // compare.
  if (!wire_internal::DecodeDirect(text, direct)) return false;
  Result<Sample> tree = DecodeByTree(text);
  // Accepting text the tree refuses counts as a failure even though the function still returns
  // true.
  EXPECT_TRUE(tree.ok()) << "the direct reader took text the tree refuses: "
                         << tree.error().message();
  if (tree.ok()) {
    EXPECT_EQ(direct, *tree);
    EXPECT_EQ(Encode(direct), Encode(*tree));  // also tells -0.0 from 0.0
  }
  return true;
}

// The true cases are plain text with spacing, case changes, escapes, valid multi-byte text and
// duplicates inside Raw. The false cases are duplicate members for one field, escapes and bytes
// that are not well-formed, numbers or dates at or beyond their limits, wrong types, trailing
// text, a trailing comma, non-object input, empty input and deep nesting.
TEST(WireDecode, DirectReadingTakesPlainTextAndLeavesDoubtsToTheTree) {
  struct Case {
    std::string text;
    bool direct;
  };
  const Case cases[] = {
      {kFilledText, true},
      {R"( { "text" : "lower" , "BIG" : -0 , "Ratio" : -0 } )", true},
      {R"({"Ratio":-0.0,"Small":-2147483648,"Big":9223372036854775807})", true},
      {R"({"Ratio":1.5e-3,"Numbers":[],"List":[{"N":1},null,{"s":"x"}]})", true},
      {R"({"Unknown":{"deep":[1,{"x":"\u00e9\ud83d\ude00"}],"e":-1.5E+2},"Big":1})", true},
      {R"({"Text":"\u00e9\ud83d\ude00\n\"\\\/\b\f\r\t\u0000z"})", true},
      {"{\"Text\":\"Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80\"}", true},
      {R"({"Raw":{"b":1,"a":[1.5,"x",null],"b":2},"When":"2024-02-29T23:59:59.123456789z"})", true},
      {"null", true},
      // A second member for one field: the tree decides which wins.
      {R"({"text":"lower","Text":"exact"})", false},
      {R"({"Text":"exact","text":"lower"})", false},
      {R"({"Big":5,"Big":null})", false},
      {R"({"Nested":{"N":1,"n":2}})", false},
      // Values the tree refuses or reads in its own way.
      {R"({"Text":"\ud800"})", false},
      {R"({"Text":"\udc00x"})", false},
      {"{\"Text\":\"tab\there\"}", false},
      {"{\"Text\":\"\xed\xa0\x80\"}", false},
      {"{\"Text\":\"\xc0\xaf\"}", false},
      {"\xef\xbb\xbf{}", false},
      {R"({"Ratio":1e400})", false},
      {R"({"Ratio":123456789012345678901234567890})", false},
      {R"({"Big":1.0})", false},
      {R"({"Big":01})", false},
      {R"({"Small":2147483648})", false},
      {R"({"When":"2024-02-30T00:00:00Z"})", false},
      {R"({"Flag":1})", false},
      {R"({"Text":"a"} x)", false},
      {R"({"Text":"a",})", false},
      {R"([])", false},
      {"", false},
      {R"({"Raw":)" + std::string(600, '[') + std::string(600, ']') + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DirectAgreesWithTree(c.text), c.direct);
    // Either way Decode gives the tree's answer.
    Result<Sample> got = Decode<Sample>(c.text);
    Result<Sample> tree = DecodeByTree(c.text);
    // The two paths must agree on success or failure, and on failure the messages must be
    // identical.
    ASSERT_EQ(got.ok(), tree.ok());
    if (got.ok()) {
      EXPECT_EQ(Encode(*got), Encode(*tree));
    } else {
      EXPECT_EQ(got.error().message(), tree.error().message());
    }
  }
}

// Strings are read eight bytes at a time up to the first byte that needs a
// look (quote, escape, control character, UTF-8 lead): such a byte at every
// place of strings of 0 to 19 bytes, and member names written plainly or
// not, must read as the tree reads them.
TEST(WireDecode, DirectStringsAgreeWithTheTreeAtEveryPlace) {
  // Each fragment is something that makes the fast string scan stop: escapes, multi-byte text,
  // control bytes, stray lead bytes, a bare quote that ends the string early, and a lone
  // backslash. The four names are exact, lower case, written with an escape, and one with a
  // trailing space that names no field.
  const std::string telling[] = {"\\n",  "\\\"", "\\u00e9", "\xc3\xa9", "\xe6\x9d\xb1", "\x01",
                                 "\x7f", "\xff", "\xc3",    "\"",       "\\",           "/"};
  int taken = 0;
  // Sizes 0 to 19 give 210 insert positions; times 12 fragments and 4 names that is 10080 texts,
  // which covers every position within and across the eight-byte steps.
  for (size_t size = 0; size < 20; ++size) {
    for (size_t at = 0; at <= size; ++at) {
      for (const std::string& t : telling) {
        std::string text(size, 'a');
        text.insert(at, t);
        for (const char* name : {"Text", "text", "T\\u0065xt", "Text "}) {
          const std::string json = std::string(R"({")") + name + R"(":")" + text + R"(","Big":1})";
          SCOPED_TRACE(json);
          if (DirectAgreesWithTree(json)) ++taken;
          Result<Sample> got = Decode<Sample>(json);
          Result<Sample> tree = DecodeByTree(json);
          ASSERT_EQ(got.ok(), tree.ok());
          if (got.ok()) {
            EXPECT_EQ(Encode(*got), Encode(*tree));
          } else {
            EXPECT_EQ(got.error().message(), tree.error().message());
          }
        }
      }
    }
  }
  // Agreement alone would pass if the direct reader declined everything, so at least 3000 of the
  // 10080 texts must be taken directly.
  EXPECT_GT(taken, 3000);
}

// Integers and times have a short way each (plain integers converted as
// read, plain times parsed where they lie); every value near its edges must
// read, or fail, as the tree reads it.
TEST(WireDecode, DirectIntegersAndTimesAgreeWithTheTree) {
  // Each form is placed in Big (int64_t), in Small (int) followed by another member, and twice in
  // Numbers, so the same digits meet both limits and the array path.
  const std::string integers[] = {"0",
                                  "-0",
                                  "7",
                                  "-7",
                                  "00",
                                  "01",
                                  "-01",
                                  "1.",
                                  "1.0",
                                  "1e2",
                                  "1E2",
                                  "-",
                                  "--1",
                                  "+1",
                                  "1x",
                                  "123456789012345678",
                                  "-123456789012345678",
                                  "1234567890123456789",
                                  "9223372036854775807",
                                  "9223372036854775808",
                                  "-9223372036854775808",
                                  "-9223372036854775809",
                                  "2147483647",
                                  "2147483648",
                                  "-2147483649",
                                  "1 ",
                                  "1\n"};
  // Escaped, lower-case, offset, zero, impossible and offset-less forms test the short time path;
  // null, a number and non-ASCII trailing text test its refusals.
  const std::string times[] = {R"("2024-10-21T16:21:39Z")",
                               R"("2024-10-21T16:21:39\u005a")",
                               R"("2024-10-21T16:21:39+07:00")",
                               R"("2024-10-21t16:21:39z")",
                               R"("0001-01-01T00:00:00Z")",
                               R"("0001-01-01T00:00:00+01:00")",
                               R"("2024-02-30T00:00:00Z")",
                               R"("2024-10-21T16:21:39+24:00")",
                               R"("2024-10-21T16:21:39")",
                               R"("2024-10-21T16:21:39.5Z")",
                               R"("")",
                               R"(null)",
                               R"(5)",
                               "\"2024-10-21T16:21:39\xc3\xa9\""};
  std::vector<std::string> texts;
  for (const std::string& n : integers) {
    texts.push_back(R"({"Big":)" + n + "}");
    texts.push_back(R"({"Small":)" + n + R"(,"Text":"x"})");
    texts.push_back(R"({"Numbers":[)" + n + "," + n + "]}");
  }
  for (const std::string& t : times) texts.push_back(R"({"When":)" + t + R"(,"Big":1})");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The return value is ignored here: taking or declining is both fine, and only agreement is
    // checked.
    DirectAgreesWithTree(text);
    Result<Sample> got = Decode<Sample>(text);
    Result<Sample> tree = DecodeByTree(text);
    ASSERT_EQ(got.ok(), tree.ok());
    if (got.ok()) {
      EXPECT_EQ(Encode(*got), Encode(*tree));
    } else {
      EXPECT_EQ(got.error().message(), tree.error().message());
    }
  }
}

TEST(WireDecode, DirectReadingAgreesWithTheTreeOnDamagedText) {
  // Damage drawn from the characters that matter to JSON, and case flips in
  // member names, over a text that has every kind of member.
  const std::string text = kFilledText;
  const std::string alphabet = "{}[]:,\"\\ -+.eE0159tfnul\x7f\xc3\xa9\x80\x01uU";
  // A fixed seed makes every failing text reproducible from run to run.
  std::mt19937 rng(4242);
  int taken = 0;
  for (int round = 0; round < 10000; ++round) {
    std::string damaged = text;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
      char& c = damaged[rng() % damaged.size()];
      // The cast is needed because isalpha on a negative char is undefined. XOR 0x20 toggles the
      // case of an ASCII letter, so a quarter of the edits are case flips.
      if (rng() % 4 == 0 && std::isalpha(static_cast<unsigned char>(c))) {
        c = static_cast<char>(c ^ 0x20);
      } else {
        c = alphabet[rng() % alphabet.size()];
      }
    }
    SCOPED_TRACE(damaged);
    if (DirectAgreesWithTree(damaged)) ++taken;
    // Stopping at the first failure keeps one bug from producing thousands of reports.
    if (HasFailure()) return;
  }
  // Much of the damage lands inside texts and numbers and stays valid.
  EXPECT_GT(taken, 500);
}

// A record with two names equal without regard to case: one member fills
// both fields, as the tree does it.
struct Twins {
  int64_t ID = 0;
  int64_t Id = 0;
  // The two names differ only in case, so one case-insensitive member matches both fields.
  static constexpr auto kWireFields =
      std::make_tuple(WireField{"ID", &Twins::ID}, WireField{"Id", &Twins::Id});
};

TEST(WireDecode, CaseTwinsAreReadByTheTree) {
  Twins direct;
  // "id" matches neither name exactly, and the direct reader declines instead of choosing between
  // the fields; the tree then fills both.
  EXPECT_FALSE(wire_internal::DecodeDirect(R"({"id":7})", direct));
  Result<Twins> got = Decode<Twins>(R"({"id":7})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ID, 7);
  EXPECT_EQ(got->Id, 7);
}

// Top-level arrays and single values decode as well; an object where a list is expected is
// refused.
TEST(WireDecode, ListsAndSingleValuesDecodeToo) {
  Result<std::vector<Inner>> list = Decode<std::vector<Inner>>(R"([{"N":1},{"s":"b"}])");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, (std::vector<Inner>{{1, ""}, {0, "b"}}));
  Result<Time> t = Decode<Time>(R"("2024-10-21T16:21:39-07:00")");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatRfc3339(*t), "2024-10-21T16:21:39-07:00");
  EXPECT_FALSE(Decode<std::vector<Inner>>(R"({"N":1})").ok());
}

TEST(WireDecode, FromJsonAcceptsEitherJsonType) {
  // A plain nlohmann::json is accepted as well as the ordered kind, and "nested" and "n" are still
  // matched without regard to case.
  const auto plain = nlohmann::json::parse(R"({"nested":{"n":4},"Raw":{"k":"v"}})");
  Sample out;
  out.Text = "kept";
  ASSERT_TRUE(FromJson(plain, out).ok());
  EXPECT_EQ(out.Text, "kept");  // no member: the field keeps its value
  EXPECT_EQ(out.Nested.N, 4);
  EXPECT_EQ(out.Raw.dump(), R"({"k":"v"})");
}

TEST(WireDecode, SyntaxErrors) {
  // Empty and cut-off input reads exactly as callers expect it.
  const char* cut_off[] = {"",
                           "  \n",
                           "{",
                           R"({"Text")",
                           R"({"Text":)",
                           R"({"Text":"ab)",
                           R"({"Big":1)",
                           R"({"Big":-)",
                           R"({"Big":1.)",
                           R"({"Flag":tr)",
                           R"({"Text":"\u12)",
                           R"({"Text":"\)",
                           "[1,"};
  // Whitespace-only and cut-off text all give the same EBADMSG message, and IsEndOfInput lets
  // callers tell it apart from a syntax error.
  for (const char* text : cut_off) {
    SCOPED_TRACE(text);
    Result<Sample> got = Decode<Sample>(text);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(EBADMSG));
    EXPECT_EQ(got.error().message(), "unexpected end of JSON input");
    EXPECT_TRUE(IsEndOfInput(got.error()));
  }
  struct Case {
    const char* text;
    const char* contains;
  };
  const Case malformed[] = {
      {R"({"Text":})", "unexpected '}'"},
      {R"({"Text":"a"} x)", "expected end of input"},
      {R"({"Text":"a"}{})", "expected end of input"},
      {R"({'Text':"a"})", "invalid literal"},
      {"{\"Text\":\"a\xff\"}", "ill-formed UTF-8"},
      {R"({"Text":"a",})", "expected string literal"},
  };
  // A malformed text is EBADMSG but not end of input, and its message starts with the line and
  // column of the error.
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.text);
    Result<Sample> got = Decode<Sample>(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(EBADMSG));
    EXPECT_FALSE(IsEndOfInput(got.error()));
    EXPECT_EQ(got.error().message().rfind("invalid JSON: parse error at line 1, column ", 0), 0u)
        << got.error().message();
    EXPECT_NE(got.error().message().find(c.contains), std::string::npos) << got.error().message();
  }
}

TEST(WireDecode, RefusesNestingBeyondTheLimitWithoutCrashing) {
  auto nested = [](int depth) {
    return R"({"Raw":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // kMaxJsonDepth - 1 brackets inside the Raw member is the deepest nesting accepted.
  Result<Sample> ok = Decode<Sample>(nested(kMaxJsonDepth - 1));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(ok->Raw.is_array());

  // The limit itself and 50000 are both refused with the same message; 50000 shows that the
  // refusal comes before any deep recursion could crash the decoder.
  for (int depth : {kMaxJsonDepth, 50000}) {
    Result<Sample> deep = Decode<Sample>(nested(depth));
    ASSERT_FALSE(deep.ok());
    EXPECT_TRUE(deep.error().Is(EBADMSG));
    EXPECT_EQ(deep.error().message(), "invalid JSON: nested deeper than 1000");
  }
  // Deep and cut off: still the end-of-input message.
  Result<Sample> cut = Decode<Sample>(std::string(50000, '['));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "unexpected end of JSON input");
}

// Every proper prefix of a record's text is cut-off input (including prefixes
// that end inside a multi-byte character), and random byte damage never
// crashes the decoder.
TEST(WireDecode, PrefixesAndDamagedTextNeverCrash) {
  const std::string text = kFilledText;
  // Every length from 0 up to one byte short is tried, so some prefixes end inside a multi-byte
  // character or an escape.
  for (size_t n = 0; n < text.size(); ++n) {
    Result<Sample> got = Decode<Sample>(std::string_view(text).substr(0, n));
    ASSERT_FALSE(got.ok()) << n;
    ASSERT_EQ(got.error().message(), "unexpected end of JSON input") << text.substr(0, n);
  }
  std::mt19937 rng(12345);
  int decoded = 0;
  for (int round = 0; round < 1000; ++round) {
    std::string damaged = text;
    for (int k = 0; k < 3; ++k) {
      // Three bytes per round are set to any value 0 to 255, so control bytes and invalid UTF-8
      // are included.
      damaged[rng() % damaged.size()] = static_cast<char>(rng() % 256);
    }
    Result<Sample> got = Decode<Sample>(damaged);
    if (got.ok()) {
      ++decoded;
    } else {
      // Whatever the damage, a failure is only ever a syntax error or a type error.
      ASSERT_TRUE(got.error().Is(EBADMSG) || got.error().Is(EINVAL)) << got.error().message();
    }
  }
  // Some damage lands in string contents and still decodes; most does not.
  EXPECT_GT(decoded, 0);
  // Some damage must decode and some must fail, so neither outcome can pass every round trivially.
  EXPECT_LT(decoded, 1000);
}

}  // namespace
}  // namespace velk
