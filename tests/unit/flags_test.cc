/*
 * Tests for FlagSet, the command-line parser. Each option binds to a caller's variable, and Parse
 * walks the arguments, storing values until the first non-option, "--" or "-". It returns an
 * outcome (ok, error or help) with the remaining arguments and writes errors and usage to the
 * given stream. ClientOptions defines the client's option set, and every case builds a fresh one
 * so no value leaks between cases. ParseOrExit turns help and errors into process exits with
 * status 0 and 2.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velk {
namespace {

using Args = std::vector<std::string>;

// The client's option set, with the client's defaults.
struct ClientOptions {
  // Members start at the client's defaults; Parse overwrites only the options that appear.
  std::string action;
  std::string d;
  std::string file = "config.json5";
  int64_t sid = 0;
  bool v = false;

  // Each call binds an option to the member it writes. The returned FlagSet keeps pointers into
  // this object, so the ClientOptions must outlive it.
  FlagSet Define() {
    FlagSet flags("vkc");
    flags.String("action", &action, "Action to perform: add, list, delete");
    flags.String("d", &d, "URL to dispatcher, default: http://dispatcher:8250/");
    flags.String("file", &file, "Path to config file (default: config.json5)");
    flags.Int64("sid", &sid, "Simulation ID for delete action");
    flags.Bool("v", &v, "print the program version string");
    return flags;
  }
};

// One accepted command line: the arguments, the expected value of every option, and the arguments
// left over.
struct OkCase {
  Args args;
  std::string action, d, file;
  int64_t sid;
  bool v;
  Args rest;
};

// The cases show the syntax. One or two dashes mean the same. A value follows as the next argument
// or after '='. A bool takes no separate argument: "-v false" leaves "false" as the rest. Integers
// accept a leading '+' or '-' down to INT64_MIN. Booleans accept forms such as 1, TRUE and F.
TEST(FlagSet, ReadsOptionsUntilTheFirstNonOption) {
  const std::vector<OkCase> cases = {
      {{}, "", "", "config.json5", 0, false, {}},
      {{"-action", "add"}, "add", "", "config.json5", 0, false, {}},
      {{"--action=list", "-file", "job.tar.gz"}, "list", "", "job.tar.gz", 0, false, {}},
      {{"-action="}, "", "", "config.json5", 0, false, {}},
      {{"-d", "http://h:1/", "--sid", "42"}, "", "http://h:1/", "config.json5", 42, false, {}},
      {{"-sid=-7"}, "", "", "config.json5", -7, false, {}},
      {{"-sid", "+8"}, "", "", "config.json5", 8, false, {}},
      {{"-sid=-9223372036854775808"}, "", "", "config.json5", INT64_MIN, false, {}},
      {{"-v"}, "", "", "config.json5", 0, true, {}},
      {{"--v", "-v=false"}, "", "", "config.json5", 0, false, {}},
      {{"-v=1"}, "", "", "config.json5", 0, true, {}},
      {{"-v=TRUE", "-v=F"}, "", "", "config.json5", 0, false, {}},
      // A value is taken as given, even when it looks like an option.
      {{"-action", "-v"}, "-v", "", "config.json5", 0, false, {}},
      {{"-file", "a=b"}, "", "", "a=b", 0, false, {}},
      // Parsing stops at a non-option, at "--" (dropped) and at "-".
      {{"-action", "add", "extra", "-v"}, "add", "", "config.json5", 0, false, {"extra", "-v"}},
      {{"-v", "false"}, "", "", "config.json5", 0, true, {"false"}},
      {{"--", "-v"}, "", "", "config.json5", 0, false, {"-v"}},
      {{"-v", "--", "--"}, "", "", "config.json5", 0, true, {"--"}},
      {{"-", "-v"}, "", "", "config.json5", 0, false, {"-", "-v"}},
      {{"", "-v"}, "", "", "config.json5", 0, false, {"", "-v"}},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    FlagSet flags = o.Define();
    std::ostringstream err;
    ParseResult r = flags.Parse(c.args, err);
    const std::string where = testing::PrintToString(c.args);
    // ASSERT stops at the first case that fails to parse, since the checks after it would only add
    // noise.
    ASSERT_EQ(r.outcome, ParseOutcome::kOk) << where << ": " << err.str();
    EXPECT_EQ(o.action, c.action) << where;
    EXPECT_EQ(o.d, c.d) << where;
    EXPECT_EQ(o.file, c.file) << where;
    EXPECT_EQ(o.sid, c.sid) << where;
    EXPECT_EQ(o.v, c.v) << where;
    EXPECT_EQ(r.args, c.rest) << where;
    // A successful parse writes nothing to the error stream.
    EXPECT_EQ(err.str(), "") << where;
  }
}

struct ErrorCase {
  Args args;
  std::string message;
};

// The message shows the option with a single dash whatever was typed, as "--bogus=1" gives
// "-bogus". Names are case-sensitive, so -V is unknown. An int must be plain decimal with at most
// one sign and no hex prefix, and 2^63 is out of range.
TEST(FlagSet, BadCommandLinePrintsErrorAndUsage) {
  const std::vector<ErrorCase> cases = {
      {{"-x"}, "unknown option -x"},
      {{"--bogus=1"}, "unknown option -bogus"},
      {{"-V"}, "unknown option -V"},
      {{"-action"}, "option -action needs a value"},
      {{"-sid", "abc"}, R"(invalid value "abc" for option -sid: not a decimal integer)"},
      {{"-sid="}, R"(invalid value "" for option -sid: not a decimal integer)"},
      {{"-sid", "5x"}, R"(invalid value "5x" for option -sid: not a decimal integer)"},
      {{"-sid", "+-5"}, R"(invalid value "+-5" for option -sid: not a decimal integer)"},
      {{"-sid", "0x10"}, R"(invalid value "0x10" for option -sid: not a decimal integer)"},
      {{"-sid", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for option -sid: out of range)"},
      {{"-v=maybe"}, R"(invalid value "maybe" for option -v: not a boolean)"},
      {{"---v"}, "bad option syntax: ---v"},
      {{"-=v"}, "bad option syntax: -=v"},
      {{"--=x"}, "bad option syntax: --=x"},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    FlagSet flags = o.Define();
    std::ostringstream err;
    ParseResult r = flags.Parse(c.args, err);
    const std::string where = testing::PrintToString(c.args);
    ASSERT_EQ(r.outcome, ParseOutcome::kError) << where;
    EXPECT_EQ(r.error.message(), c.message) << where;
    EXPECT_TRUE(r.error.Is(EINVAL)) << where;
    // The error stream gets the program name, the message and a newline, followed by the full
    // usage text.
    EXPECT_EQ(err.str(), "vkc: " + c.message + "\n" + flags.Usage()) << where;
    EXPECT_EQ(o.sid, 0) << where;  // a bad value never lands in the target
    EXPECT_FALSE(o.v) << where;
  }
}

// Parsing stops at the unknown option. Values set before it stay in their targets, the later -v is
// never applied, and no remaining arguments are returned.
TEST(FlagSet, OptionsBeforeTheBadOneKeepTheirValues) {
  ClientOptions o;
  FlagSet flags = o.Define();
  std::ostringstream err;
  ParseResult r = flags.Parse({"-sid", "5", "-action", "list", "-bogus", "-v"}, err);
  EXPECT_EQ(r.outcome, ParseOutcome::kError);
  EXPECT_EQ(o.sid, 5);
  EXPECT_EQ(o.action, "list");
  EXPECT_FALSE(o.v);
  EXPECT_TRUE(r.args.empty());
}

TEST(FlagSet, HelpPrintsUsageUnlessTheProgramDefinesIt) {
  // -help=x shows that a value after help is ignored. In {"-v", "-h", "-x"} help is reached before
  // the unknown option, so it wins.
  for (const Args& args : std::vector<Args>{{"-h"}, {"--help"}, {"-help=x"}, {"-v", "-h", "-x"}}) {
    ClientOptions o;
    FlagSet flags = o.Define();
    std::ostringstream err;
    ParseResult r = flags.Parse(args, err);
    EXPECT_EQ(r.outcome, ParseOutcome::kHelp) << testing::PrintToString(args);
    EXPECT_EQ(err.str(), flags.Usage());
  }
  // "-h" after a non-option is an argument like any other.
  ClientOptions o;
  std::ostringstream err;
  // The error stream is reused here without being cleared, so only the returned arguments are
  // checked.
  EXPECT_EQ(o.Define().Parse({"list", "-h"}, err).args, (Args{"list", "-h"}));

  bool host = false;
  // When the program defines "h" itself, -h is that option and the built-in help no longer answers
  // to it.
  FlagSet own("tool");
  own.Bool("h", &host, "an option of the program's own");
  ParseResult r = own.Parse({"-h"}, err);
  EXPECT_EQ(r.outcome, ParseOutcome::kOk);
  EXPECT_TRUE(host);
}

// Options are sorted by byte order, so the uppercase D comes before p and v. Each line shows a
// type word ("string", "int", nothing for bool), and the help text follows on its own line
// indented eight spaces.
TEST(FlagSet, UsageListsOptionsSortedByName) {
  bool debug = false, version = false, paused = false;
  FlagSet flags("vexd");
  flags.Bool("D", &debug, "Turn on debug mode");
  flags.Bool("v", &version, "Print the program version string");
  flags.Bool("p", &paused, "When present, start vexd in paused mode (don't book any simulations)");
  EXPECT_EQ(flags.Usage(),
            "Usage of vexd:\n"
            "  -D\n"
            "        Turn on debug mode\n"
            "  -p\n"
            "        When present, start vexd in paused mode (don't book any simulations)\n"
            "  -v\n"
            "        Print the program version string\n");

  ClientOptions o;
  EXPECT_EQ(o.Define().Usage(),
            "Usage of vkc:\n"
            "  -action string\n"
            "        Action to perform: add, list, delete\n"
            "  -d string\n"
            "        URL to dispatcher, default: http://dispatcher:8250/\n"
            "  -file string\n"
            "        Path to config file (default: config.json5)\n"
            "  -sid int\n"
            "        Simulation ID for delete action\n"
            "  -v\n"
            "        print the program version string\n");
}

TEST(FlagSetDeathTest, ParseOrExitEndsWithTheUsageStatus) {
  // Each run adds "vexd" as argv[0]. Exit code 7 means ParseOrExit returned with -D set and
  // exactly {"x"} left over. Code 8 means it returned anything else, which keeps both apart from
  // the parser's own exits 0 and 2.
  const auto run = [](std::vector<const char*> argv) {
    bool debug = false;
    FlagSet flags("vexd");
    flags.Bool("D", &debug, "Turn on debug mode");
    argv.insert(argv.begin(), "vexd");
    // ParseOrExit takes char**, so the vector of string literals is cast to match.
    auto rest = flags.ParseOrExit(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
    std::exit(debug && rest == Args{"x"} ? 7 : 8);
  };
  // The pattern must match at the start of stderr, so help prints no error line before the usage.
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "^Usage of vexd:\n  -D\n");
  EXPECT_EXIT(run({"-help"}), testing::ExitedWithCode(0), "Turn on debug mode");
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2), "^vexd: unknown option -x\nUsage of vexd:");
  EXPECT_EXIT(run({"-D=yes"}), testing::ExitedWithCode(2), "invalid value \"yes\" for option -D");
  // A good command line returns the rest and leaves the exit to the program.
  EXPECT_EXIT(run({"-D", "x"}), testing::ExitedWithCode(7), "");
}

// Defining the same name twice kills the process with the program name and option in the message,
// not a returned error.
TEST(FlagSetDeathTest, DefiningANameTwiceAborts) {
  std::string a, b;
  FlagSet flags("tool");
  flags.String("name", &a, "first");
  EXPECT_DEATH(flags.String("name", &b, "second"), "tool: option -name defined twice");
}

}  // namespace
}  // namespace velk
