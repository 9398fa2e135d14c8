/*
 * Tests ParseJson5 in two ways. The first is a conformance corpus under the test data folder,
 * where each case file's extension says whether it must parse (.json, .json5) or be rejected (.js,
 * .txt). The second is a set of hand-written tables for grammar, numbers, end-of-input and
 * positioned errors, broken Unicode, and the depth and number-length bounds. A corpus value is
 * compared by SameValue with the value LoadExpected reads from a ".expected.json" file beside the
 * case, or from kExpectedFromReadme. Corpus tests skip when the folder is absent.
 */
#include "common/json5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// ConformanceCases lists paths relative to this root with forward slashes, so they match the keys
// of kExpectedFromReadme exactly.
const fs::path kCaseDir = fs::path(VELK_TESTDATA_DIR) / "json5";

using velk::testing::ReadFile;

// Structural equality as the conformance values define it: numbers compare
// as the doubles they denote (NaN equals NaN, -0 differs from 0), objects
// compare without regard to member order.
::testing::AssertionResult SameValue(const Json& got, const Json& want,
                                     const std::string& at = "$") {
  // Numbers are handled before the type check, so an integer 1 and a float 1.0 count as equal. The
  // signbit test is needed because == alone holds for -0.0 and 0.0.
  if (got.is_number() && want.is_number()) {
    const double g = got.get<double>(), w = want.get<double>();
    if ((std::isnan(g) && std::isnan(w)) || (g == w && std::signbit(g) == std::signbit(w))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << at << ": number " << g << " != " << w;
  }
  // Once numbers are out of the way, any other kind mismatch, such as a string against null, fails
  // here with both type names.
  if (got.type() != want.type()) {
    return ::testing::AssertionFailure()
           << at << ": " << got.type_name() << " != " << want.type_name();
  }
  if (got.is_array()) {
    if (got.size() != want.size())
      return ::testing::AssertionFailure() << at << ": array sizes differ";
    // Arrays compare element by element in order, each failure naming its path, e.g. "$[1][0]".
    for (size_t i = 0; i < got.size(); ++i) {
      auto r = SameValue(got[i], want[i], at + "[" + std::to_string(i) + "]");
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (got.is_object()) {
    // Checking the counts first means that finding every wanted key in got is enough: equal counts
    // with all wanted keys present leave no extra key in got.
    if (got.size() != want.size())
      return ::testing::AssertionFailure() << at << ": member counts differ";
    for (const auto& [key, value] : want.items()) {
      if (!got.contains(key))
        return ::testing::AssertionFailure() << at << ": missing member " << key;
      auto r = SameValue(got[key], value, at + "." + key);
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  // Only strings, booleans and null are left, and these compare with plain ==.
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << at << ": " << got.dump() << " != " << want.dump();
}

// Must-parse cases whose value is given in the case folder's README instead
// of an expected file.
const std::map<std::string, std::string> kExpectedFromReadme = {
    {"numbers/positive-hexadecimal.json5", "200"},
    {"numbers/positive-zero-hexadecimal.json5", "0"},
    {"numbers/negative-hexadecimal.json5", "-200"},
    {"numbers/negative-zero-hexadecimal.json5", "-0"},
    {"numbers/positive-infinity.json5", "Infinity"},
    {"numbers/negative-zero-integer.json", "-0"},
};

// Expected texts are plain JSON except for NaN and the infinities, which JSON
// cannot hold; only those few go through the reader under test.
Json LoadExpected(const std::string& text) {
  // nlohmann's reader takes "-0" for the integer 0 and drops the sign, which
  // these values keep.
  if (text == "-0" || text == "-0\n") return -0.0;
  // With exceptions off, a text nlohmann cannot read, such as Infinity or NaN, yields a discarded
  // value instead of a throw, and falls through to the parser under test.
  Json value = Json::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  auto r = ParseJson5(text);
  EXPECT_TRUE(r.ok()) << r.error().message();
  // On failure the EXPECT records it and a null value is returned, so the caller's SameValue
  // comparison fails too unless the parsed value is also null.
  return r.ok() ? *r : Json();
}

// The corpus lives beside the checkout; a plain clone has none, and then the
// conformance tests skip, saying where they looked.
bool HaveCorpus() { return fs::is_directory(kCaseDir); }
// GTEST_SKIP returns from the test function, so nothing after this macro runs when the corpus is
// missing.
#define SKIP_WITHOUT_CORPUS() \
  if (!HaveCorpus()) GTEST_SKIP() << "JSON5 conformance cases not found in " << kCaseDir

std::vector<std::string> ConformanceCases() {
  std::vector<std::string> cases;
  // An empty list leaves the parameterized suite with no instances, which
  // GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST below keeps from failing the run.
  if (!HaveCorpus()) return cases;
  for (const auto& entry : fs::recursive_directory_iterator(kCaseDir)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = entry.path().lexically_relative(kCaseDir).generic_string();
    // Expected-value files also end in ".json", so they must be dropped first or each would become
    // a must-parse case of its own.
    if (rel.ends_with(".expected.json")) continue;
    if (rel.ends_with(".json") || rel.ends_with(".json5") || rel.ends_with(".js") ||
        rel.ends_with(".txt")) {
      cases.push_back(rel);
    }
  }
  // Sorting makes the case order and the generated test names independent of directory iteration
  // order.
  std::sort(cases.begin(), cases.end());
  return cases;
}

class Json5Conformance : public ::testing::TestWithParam<std::string> {};

TEST_P(Json5Conformance, ParsesOrRejectsByExtension) {
  const std::string rel = GetParam();
  const fs::path path = kCaseDir / rel;
  const auto result = ParseJson5(ReadFile(path));
  // A rejection must be an EBADMSG error whose text is either the fixed end-of-input message or
  // starts with a "json5: line N column M" position.
  if (rel.ends_with(".js") || rel.ends_with(".txt")) {
    // The streamed result->dump() is only evaluated when the assertion fails, that is when result
    // holds a value.
    ASSERT_FALSE(result.ok()) << "accepted: " << result->dump();
    EXPECT_TRUE(result.error().Is(EBADMSG));
    const std::string msg = result.error().message();
    EXPECT_TRUE(msg == "unexpected end of JSON input" || msg.rfind("json5: line ", 0) == 0) << msg;
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error().message();
  std::string expected_text;
  // A value from the README table takes precedence. Otherwise the stem gives the file name, e.g.
  // "numbers/a.json5" is compared with "numbers/a.expected.json".
  if (auto it = kExpectedFromReadme.find(rel); it != kExpectedFromReadme.end()) {
    expected_text = it->second;
  } else {
    const fs::path expected = path.parent_path() / (path.stem().string() + ".expected.json");
    ASSERT_TRUE(fs::exists(expected)) << "no expected value for " << rel;
    expected_text = ReadFile(expected);
  }
  EXPECT_TRUE(SameValue(*result, LoadExpected(expected_text)));
}

// Test names may hold only letters, digits and underscores, so every other byte becomes '_';
// "numbers/negative-zero-integer.json" becomes "numbers_negative_zero_integer_json".
std::string CaseName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Folder, Json5Conformance, ::testing::ValuesIn(ConformanceCases()),
                         CaseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Json5Conformance);

TEST(Json5Conformance, FolderHoldsEveryCase) {
  SKIP_WITHOUT_CORPUS();
  // 82 must-parse and 31 must-reject cases; a folder that lost cases must
  // not pass silently.
  EXPECT_EQ(ConformanceCases().size(), 113u);
}

// The old reference parser's error positions. Where it reported the end of
// the input we give the fixed end-of-input text; its "column 0" (the start of
// the line after an unescaped line break) has no match, as we point at the
// line break itself. Every other position must agree.
TEST(Json5Conformance, ErrorPositionsMatchRecordedPositions) {
  SKIP_WITHOUT_CORPUS();
  int compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kCaseDir)) {
    // Each .errorSpec record is itself read with ParseJson5, and its message, lineNumber and
    // columnNumber fields drive the check for the .txt case beside it.
    if (entry.path().extension() != ".errorSpec") continue;
    fs::path input = entry.path();
    input.replace_extension(".txt");
    if (!fs::exists(input)) continue;  // one record has no case of its own
    auto recorded = ParseJson5(ReadFile(entry.path()));
    ASSERT_TRUE(recorded.ok()) << entry.path() << ": " << recorded.error().message();
    auto result = ParseJson5(ReadFile(input));
    ASSERT_FALSE(result.ok()) << input;
    const std::string msg = result.error().message();
    // Records with column 0 are neither compared nor counted, as the comment above the test
    // explains.
    if ((*recorded)["message"] == "Unexpected EOF") {
      EXPECT_EQ(msg, "unexpected end of JSON input") << input;
    } else if ((*recorded)["columnNumber"] != 0) {
      const std::string want = "json5: line " +
                               std::to_string((*recorded)["lineNumber"].get<int>()) + " column " +
                               std::to_string((*recorded)["columnNumber"].get<int>()) + ":";
      EXPECT_EQ(msg.rfind(want, 0), 0u) << input << ": " << msg << ", want " << want;
      ++compared;
    }
  }
  // Exactly four records have a position that is compared, so a record that silently stops being
  // compared fails the test.
  EXPECT_EQ(compared, 4);
}

struct ValueCase {
  std::string input;
  std::string dump;  // compact dump of the expected value; "1" and "1.0" differ
};

TEST(ParseJson5, ReadsTheGrammar) {
  const std::vector<ValueCase> cases = {
      // Objects: trailing commas, repeated keys (first place, last value).
      {"{a:1,}", R"({"a":1})"},
      {"{a:1,b:2,a:3}", R"({"a":3,"b":2})"},
      {"{'s':1, \"d\":2, null:3, true:4}", R"({"s":1,"d":2,"null":3,"true":4})"},
      {"[1,[2,[]],{},]", R"([1,[2,[]],{}])"},
      // Unquoted keys: IdentifierName with unicode letters, marks, escapes.
      {"{$_a1: 0}", R"({"$_a1":0})"},
      {"{\\u0061b: 0}", R"({"ab":0})"},
      {"{sig\\u03A3ma: 0}", "{\"sig\xCE\xA3ma\":0}"},
      {"{\xC3\xBCml\xC3\xA5\xC3\xBBt: 0}", "{\"\xC3\xBCml\xC3\xA5\xC3\xBBt\":0}"},
      {"{e\xCC\x81: 0}", "{\"e\xCC\x81\":0}"},  // combining mark
      {"{a\xE2\x80\x8C"
       "b: 0}",
       "{\"a\xE2\x80\x8C"
       "b\":0}"},                                             // ZWNJ
      {"{\xF0\x9D\x91\xA5: 0}", "{\"\xF0\x9D\x91\xA5\":0}"},  // letter beyond the BMP
      {"{\\uD835\\uDC65: 0}", "{\"\xF0\x9D\x91\xA5\":0}"},    // the same as a pair
      // Strings: quotes and every kind of escape.
      {R"('a\'b"c')", R"("a'b\"c")"},
      {R"("\b\f\n\r\t\v\/\\")", R"("\b\f\n\r\t\u000b/\\")"},
      {R"("\x41\u00e9\u20AC")", "\"A\xC3\xA9\xE2\x82\xAC\""},
      {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {R"("a\0b")", R"("a\u0000b")"},
      {R"("\q\%\ ")", R"("q% ")"},  // identity escapes
      {"\"a\\\nb\\\rc\\\r\nd\\\xE2\x80\xA8"
       "e\\\xE2\x80\xA9"
       "f\"",
       R"("abcdef")"},
      {"\"\\\xC3\xA9\"", "\"\xC3\xA9\""},  // escaped non-ASCII
      {"\"a\xE2\x80\xA8"
       "b\"",
       "\"a\xE2\x80\xA8"
       "b\""},  // raw U+2028 allowed
      {"'\t'", R"("\t")"},
      // Literals and white space of every JSON5 kind, comments.
      {"\xEF\xBB\xBFtrue", "true"},
      {"\t\v\f \xC2\xA0\xE2\x80\xA8\xE2\x80\xA9\xE3\x80\x80\xE1\x9A\x80null\r\n", "null"},
      {"/* a */ [1, // b\n 2 /* c */] // d", "[1,2]"},
      {"/**/false/***/", "false"},
  };
  // The expected texts keep input order because dump on ordered_json preserves insertion order,
  // unlike the sorted output of the lighter reader's tests.
  for (const auto& c : cases) {
    auto r = ParseJson5(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().message();
    EXPECT_EQ(r->dump(), c.dump) << c.input;
  }
}

// The type field distinguishes a signed integer from an unsigned one and from a float, which the
// dump text alone cannot always show.
struct NumberCase {
  std::string input;
  std::string dump;
  Json::value_t type;
};

// Integers climb a ladder: they stay signed while they fit int64, move to unsigned up to the
// uint64 maximum, and become floats beyond that. So 9223372036854775808 is unsigned and
// 18446744073709551616 is a float. "-0" is a float because an integer cannot keep the sign.
// Hexadecimal follows the same ladder, and in "0XC8e4" the "e4" are hex digits, not an exponent.
TEST(ParseJson5, NumbersKeepIntegersExact) {
  using T = Json::value_t;
  const std::vector<NumberCase> cases = {
      {"0", "0", T::number_integer},
      {"+1", "1", T::number_integer},
      {"-12", "-12", T::number_integer},
      {"9223372036854775807", "9223372036854775807", T::number_integer},
      {"9223372036854775808", "9223372036854775808", T::number_unsigned},
      {"18446744073709551615", "18446744073709551615", T::number_unsigned},
      {"18446744073709551616", "1.8446744073709552e+19", T::number_float},
      {"-9223372036854775808", "-9223372036854775808", T::number_integer},
      {"-9223372036854775809", "-9.223372036854776e+18", T::number_float},
      {"0x7FFFFFFFFFFFFFFF", "9223372036854775807", T::number_integer},
      {"0xffffffffffffffff", "18446744073709551615", T::number_unsigned},
      {"0x10000000000000001", "1.8446744073709552e+19", T::number_float},
      {"-0x8000000000000000", "-9223372036854775808", T::number_integer},
      {"0XC8e4", "51428", T::number_integer},
      {"-0", "-0.0", T::number_float},
      {"-0x0", "-0.0", T::number_float},
      {"1e3", "1000.0", T::number_float},
      {"1E-2", "0.01", T::number_float},
      {".5", "0.5", T::number_float},
      {"-.5e1", "-5.0", T::number_float},
      {"5.", "5.0", T::number_float},
      {"+5.e+1", "50.0", T::number_float},
      {"0.1", "0.1", T::number_float},
      {"1e-400", "0.0", T::number_float},
      {"-1e-400", "-0.0", T::number_float},
      {"0.000001e-330", "0.0", T::number_float},
      {"4.9e-324", "5e-324", T::number_float},
  };
  // A float always dumps with a fraction or exponent, so "1000.0" tells the float from the integer
  // 1000.
  for (const auto& c : cases) {
    auto r = ParseJson5(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().message();
    EXPECT_EQ(r->dump(), c.dump) << c.input;
    EXPECT_EQ(r->type(), c.type) << c.input;
  }
}

// Magnitudes past the double range, whether from a decimal exponent or a 257-digit hexadecimal
// literal, become infinities instead of errors.
TEST(ParseJson5, NumbersBeyondFiniteRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::string, double>> cases = {
      {"Infinity", inf},
      {"+Infinity", inf},
      {"-Infinity", -inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"123456789e99999999999999999999", inf},
      {"0x1" + std::string(256, '0'), inf},
  };
  for (const auto& [input, want] : cases) {
    auto r = ParseJson5(input);
    ASSERT_TRUE(r.ok()) << input << ": " << r.error().message();
    EXPECT_EQ(r->get<double>(), want) << input;
  }
  // A sign on NaN is accepted, and only NaN-ness is checked, since a NaN's sign is not compared.
  for (const char* input : {"NaN", "-NaN", "+NaN"}) {
    auto r = ParseJson5(input);
    ASSERT_TRUE(r.ok()) << input;
    EXPECT_TRUE(std::isnan(r->get<double>())) << input;
  }
}

struct ErrorCase {
  std::string input;
  std::string message;
};

// Every input is cut off, even one that is only white space or a comment. Each gives the same
// EBADMSG message, and IsEndOfInput still recognises it after Wrap adds context, so callers can
// tell truncated input from malformed input.
TEST(ParseJson5, EndOfInputReadsAsTheDecoderDoes) {
  for (const char* input : {"", "  \n", "// only a comment", "/* open", "[1,", "{\"a\":", "{a",
                            "'abc", "\"ab\\", "tru", "\"\\u12", "-", "0x", "1e+", "[", "{a:1,"}) {
    auto r = ParseJson5(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error().message(), "unexpected end of JSON input") << input;
    EXPECT_TRUE(r.error().Is(EBADMSG));
    EXPECT_TRUE(IsEndOfInput(r.error())) << input;
    EXPECT_TRUE(IsEndOfInput(r.error().Wrap("failed to decode config"))) << input;
  }
}

// Lines and columns count from 1. "\r\n" counts as one line break, and a lone "\r" or U+2028
// counts as one too. A non-ASCII character is named in U+ form. A leading-zero error points at the
// first zero, not at the sign, as in "-00" giving column 2.
TEST(ParseJson5, ErrorsGiveLineAndColumn) {
  const std::vector<ErrorCase> cases = {
      {"[\n1,\n2, 3  }", "json5: line 3 column 7: unexpected character '}'"},
      {"[\r\n1,\r\n x]", "json5: line 3 column 2: unexpected character 'x'"},
      {"[\r1,\xE2\x80\xA8\xC3\xA9]", "json5: line 3 column 1: unexpected character U+00E9"},
      {"[1 2]", "json5: line 1 column 4: unexpected character '2'"},
      {"1 2", "json5: line 1 column 3: unexpected character '2' after top-level value"},
      {"[,1]", "json5: line 1 column 2: unexpected character ','"},
      {"{,}", "json5: line 1 column 2: unexpected character ','"},
      {"{'a' 1}", "json5: line 1 column 6: unexpected character '1'"},
      {"{10: 1}", "json5: line 1 column 2: unexpected character '1'"},
      {"{a-b: 1}", "json5: line 1 column 3: unexpected character '-'"},
      {"undefined", "json5: line 1 column 1: unexpected character 'u'"},
      {"nullx", "json5: line 1 column 5: unexpected character 'x'"},
      {"Infinityx", "json5: line 1 column 9: unexpected character 'x'"},
      {"1 /", "json5: line 1 column 3: unexpected character '/' after top-level value"},
      {"\"a\nb\"", "json5: line 1 column 3: line break in string (escape it as \\n)"},
      {"010", "json5: line 1 column 1: number with a leading zero"},
      {"-00", "json5: line 1 column 2: number with a leading zero"},
      {"0xg", "json5: line 1 column 3: unexpected character 'g'"},
      {"1e0x4", "json5: line 1 column 4: unexpected character 'x'"},
      {"3in", "json5: line 1 column 2: unexpected character 'i'"},
      {R"("\1")", "json5: line 1 column 2: octal escape in string"},
      {R"("\01")", "json5: line 1 column 2: octal escape in string"},
      {R"("\xZ0")", "json5: line 1 column 4: invalid hexadecimal digit 'Z' in escape"},
      {R"({\x61: 1})", "json5: line 1 column 2: invalid escape in identifier"},
      {R"({\u002D: 1})", "json5: line 1 column 2: escape '-' is not allowed in an identifier"},
      {R"({a\u0020: 1})", "json5: line 1 column 3: escape U+0020 is not allowed in an identifier"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson5(c.input);
    ASSERT_FALSE(r.ok()) << c.input << " gave " << r->dump();
    EXPECT_EQ(r.error().message(), c.message) << c.input;
    EXPECT_TRUE(r.error().Is(EBADMSG)) << c.input;
    // None of these inputs reaches the end early, so none may be classed as end-of-input.
    EXPECT_FALSE(IsEndOfInput(r.error())) << c.input;
  }
}

TEST(ParseJson5, RejectsBrokenUnicode) {
  const std::vector<ErrorCase> cases = {
      {"\"\xC3\x28\"", "json5: line 1 column 2: invalid UTF-8 byte 0xC3"},
      {"[1,\n\xC0\xAF]", "json5: line 2 column 1: invalid UTF-8 byte 0xC0"},        // overlong
      {"\"\xED\xA0\x80\"", "json5: line 1 column 2: invalid UTF-8 byte 0xED"},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "json5: line 1 column 2: invalid UTF-8 byte 0xF4"},  // > U+10FFFF
      {"\"ab\xE2\x82", "json5: line 1 column 4: invalid UTF-8 byte 0xE2"},          // cut short
      {"\xFF", "json5: line 1 column 1: invalid UTF-8 byte 0xFF"},
      {R"("\uD800")", "json5: line 1 column 2: lone surrogate in \\u escape"},
      {R"("\uDC00\uD800")", "json5: line 1 column 2: lone surrogate in \\u escape"},
      {R"("x\uD800\u0041")", "json5: line 1 column 3: lone surrogate in \\u escape"},
      {R"("\uD800\n")", "json5: line 1 column 2: lone surrogate in \\u escape"},
      {R"({\uD800: 1})", "json5: line 1 column 2: lone surrogate in \\u escape"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson5(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ParseJson5, BoundsNestingDepth) {
  // Each '[' adds one level, so nested(512) reaches exactly the limit. One more level fails at
  // column 513, the bracket that goes past it.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJson5(nested(kJson5MaxDepth)).ok());
  auto r = ParseJson5(nested(kJson5MaxDepth + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json5: line 1 column 513: nesting deeper than 512 levels");

  std::string objects;
  // Each "{a:" takes three columns, so the 513th brace sits at column 3 * 512 + 1 = 1537. Parsing
  // stops there, long before the end of the 100000 levels.
  for (int i = 0; i < 100000; ++i) objects += "{a:";
  r = ParseJson5(objects);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json5: line 1 column 1537: nesting deeper than 512 levels");
}

TEST(ParseJson5, BoundsNumberLength) {
  // "1.5" plus kJson5MaxNumberLength - 3 zeros is exactly the maximum length. One more zero inside
  // an array fails, reported at column 2 where the number starts.
  const std::string longest = "1.5" + std::string(kJson5MaxNumberLength - 3, '0');
  auto r = ParseJson5(longest);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->get<double>(), 1.5);
  r = ParseJson5("[" + longest + "0]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json5: line 1 column 2: number literal too long");
}

TEST(ParseJson5, LargeObjectKeepsFirstPlaceOfRepeatedKey) {
  // Large enough that a member search per insert would show as a slow test.
  std::string text = "{";
  // k0 to k49999 are written in order, then k0 appears again with -1. The size must stay 50000, k0
  // must keep its first place but take the later value, and the last member is still k49999.
  for (int i = 0; i < 50000; ++i) text += "k" + std::to_string(i) + ":" + std::to_string(i) + ",";
  text += "k0: -1}";
  auto r = ParseJson5(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->size(), 50000u);
  EXPECT_EQ(r->begin().key(), "k0");
  EXPECT_EQ(r->begin().value(), -1);
  EXPECT_EQ(r->back(), 49999);
}

}  // namespace
}  // namespace velk
