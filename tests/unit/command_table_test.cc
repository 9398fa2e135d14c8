/*
 * Tests the command table that turns a typed line into one operation: the first word is lowercased
 * and matched against the '|'-separated aliases in each row's Command, the argument count is
 * checked against ArgCount, and the row's handler runs; a bare integer goes to the sid row, and
 * the help row, which has no handler, prints the listing. recordingRows takes the program's own
 * rows from clientCommands and swaps each handler for one that records the call. The fixture runs
 * each line through handleCmd while capturing standard output, so every test compares both what
 * was printed and which calls were recorded. oneShotLine builds a line from command-line options,
 * and the last tests run that line through the same handleCmd path.
 */
#include "vkc/command_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stdout_capture.h"
#include "vkc/client_commands.h"

namespace velk::vkc {
namespace {

// The program's own rows, each handler replaced by one that records the
// call as "<row's Command>[arg,arg]"; the help row keeps its empty handler,
// so the table prints its own listing.
std::vector<DCommand> recordingRows(std::vector<std::string>& calls) {
  App app;
  std::vector<DCommand> rows = clientCommands(app);
  for (DCommand& row : rows) {
    // Rows with an empty handler, here the help row, are left as they are so the table answers
    // them itself; the help test depends on this.
    if (!row.Handler) continue;
    // Captures `calls` by reference, so the vector must outlive the table. The row's Command is
    // copied into the lambda so the recorded name does not depend on the row object.
    row.Handler = [&calls, name = row.Command](CmdData&, const Args& args) {
      std::string call = name + "[";
      // Joins the arguments with commas: "p 1 2" on the p|pri|priority row records
      // "p|pri|priority[1,2]", and a row given no arguments records "name[]".
      for (size_t i = 0; i < args.size(); ++i) call += (i ? "," : "") + args[i];
      calls.push_back(call + "]");
    };
  }
  return rows;
}

class CommandTableTest : public ::testing::Test {
 protected:
  // Runs `line`; returns what it printed.
  std::string run(const std::string& line) {
    // Output is collected from construction until Finish, so only what handleCmd printed for this
    // line is returned.
    velk::testing::StdoutCapture capture;
    table_.handleCmd(line, cmd_);
    return capture.Finish();
  }

  std::vector<std::string> calls_;
  // calls_ is declared before table_, so it already exists when recordingRows binds a reference to
  // it during table_'s construction.
  CommandTable table_{recordingRows(calls_)};
  // Passed to every handler; the recording handlers ignore it.
  CmdData cmd_;
};

// Each alias in each row must reach the same recorded call, and "WORKERS" shows that the command
// word is matched without regard to case.
TEST_F(CommandTableTest, EveryAliasReachesItsOperation) {
  struct Case {
    std::string line;
    std::string call;
  } const cases[] = {
      {"a f.json5", "a|add[f.json5]"},
      {"add f.json5", "a|add[f.json5]"},
      {"delete 7", "delete[7]"},
      {"disp http://x", "disp|dispatcher[http://x]"},
      {"dispatcher http://x", "disp|dispatcher[http://x]"},
      {"d", "d|done[]"},
      {"done", "d|done[]"},
      {"err", "err|error[]"},
      {"error", "err|error[]"},
      {"e", "e|exit|q|quit[]"},
      {"exit", "e|exit|q|quit[]"},
      {"q", "e|exit|q|quit[]"},
      {"quit", "e|exit|q|quit[]"},
      {"gc 1", "gc|get-config|getconfig[1]"},
      {"get-config 1", "gc|get-config|getconfig[1]"},
      {"getconfig 1", "gc|get-config|getconfig[1]"},
      {"i", "i|info[]"},
      {"info", "i|info[]"},
      {"ip", "ip|install-orvix[]"},
      {"install-orvix", "ip|install-orvix[]"},
      {"l", "l|ls|list[]"},
      {"ls", "l|ls|list[]"},
      {"list", "l|ls|list[]"},
      {"loc", "loc|local[]"},
      {"local", "loc|local[]"},
      {"p 1 2", "p|pri|priority[1,2]"},
      {"pri 1 2", "p|pri|priority[1,2]"},
      {"priority 1 2", "p|pri|priority[1,2]"},
      {"r 3", "r|redo[3]"},
      {"redo 3", "r|redo[3]"},
      {"sp", "sp|s-pause|vexd-pause[]"},
      {"s-pause", "sp|s-pause|vexd-pause[]"},
      {"vexd-pause", "sp|s-pause|vexd-pause[]"},
      {"sr", "sr|s-resume|vexd-resume[]"},
      {"s-resume", "sr|s-resume|vexd-resume[]"},
      {"vexd-resume", "sr|s-resume|vexd-resume[]"},
      {"ss", "ss|s-status|vexd-status[]"},
      {"s-status", "ss|s-status|vexd-status[]"},
      {"vexd-status", "ss|s-status|vexd-status[]"},
      {"sync", "sync|sync-csv[]"},
      {"sync-csv", "sync|sync-csv[]"},
      {"sid 5", "sid[5]"},
      {"workers", "workers[]"},
      {"WORKERS", "workers[]"},
  };
  for (const Case& c : cases) {
    // Cleared for each case so the comparison sees only the calls made by this line.
    calls_.clear();
    EXPECT_EQ(run(c.line), "") << c.line;
    EXPECT_EQ(calls_, std::vector<std::string>{c.call}) << c.line;
  }
}

// Covers blank lines, case, spacing, wrong argument counts and bare numbers. The largest int64,
// 9223372036854775807, is taken as a sid, while one more than that, a decimal point or a hex
// prefix falls through to the unknown-command message.
TEST_F(CommandTableTest, DispatchRules) {
  struct Case {
    std::string line;
    std::string call;  // empty: no operation runs
    std::string out;
  } const cases[] = {
      {"", "", ""},
      {"   \t ", "", ""},
      {"LIST", "l|ls|list[]", ""},
      {"List", "l|ls|list[]", ""},
      {"  ls  ", "l|ls|list[]", ""},
      {"list foo", "", "l|ls|list requires 0 argument(s).\n"},
      {"priority 12", "", "p|pri|priority requires 2 argument(s).\n"},
      {"add", "", "a|add requires 1 argument(s).\n"},
      {"add a b", "", "a|add requires 1 argument(s).\n"},
      {"sid", "", "sid requires 1 argument(s).\n"},
      // q is matched by the exit row (5), whose aliases the message shows.
      {"q now", "", "e|exit|q|quit requires 0 argument(s).\n"},
      // Only the first word is lowered; arguments keep their case.
      {"PRI 12 High", "p|pri|priority[12,High]", ""},
      {"dispatcher LOCAL", "disp|dispatcher[LOCAL]", ""},
      {"  gc\t\t42  ", "gc|get-config|getconfig[42]", ""},
      {"gc\xc2\xa0"
       "42",
       "gc|get-config|getconfig[42]", ""},  // no-break space separates too
      // A bare number shows that simulation; words after it are ignored.
      {"42", "sid[42]", ""},
      {"42 43", "sid[42]", ""},
      {"-5", "sid[-5]", ""},
      {"+7", "sid[+7]", ""},
      {"9223372036854775807", "sid[9223372036854775807]", ""},
      {"9223372036854775808", "", "Unknown command. Type 'help' for a list of commands.\n"},
      {"1.5", "", "Unknown command. Type 'help' for a list of commands.\n"},
      {"0x10", "", "Unknown command. Type 'help' for a list of commands.\n"},
      {"foo bar", "", "Unknown command. Type 'help' for a list of commands.\n"},
      {"add-job x", "", "Unknown command. Type 'help' for a list of commands.\n"},
  };
  for (const Case& c : cases) {
    calls_.clear();
    EXPECT_EQ(run(c.line), c.out) << c.line;
    std::vector<std::string> want;
    // An empty expected call leaves `want` empty, so the check proves that no handler ran for a
    // rejected line.
    if (!c.call.empty()) want.push_back(c.call);
    EXPECT_EQ(calls_, want) << c.line;
  }
}

TEST_F(CommandTableTest, HelpListsEveryRowInTableOrder) {
  // Each entry joins a row's aliases with ", " and pads them to a 30-column field before ": ",
  // e.g. "e, exit, q, quit" is 16 characters plus 14 spaces. Rows appear in table order, including
  // the q|quit row that the earlier exit row shadows.
  const std::string want =
      "Available commands:\n"
      "a, add                        : add <filename> - add a simulation to the queue. <filename> "
      "can be a .json5 or .gz file\n"
      "delete                        : delete <sid> - delete a simulation from the queue\n"
      "disp, dispatcher              : dispatcher <url> - Set the URL for the dispatcher\n"
      "d, done                       : List completed simulations\n"
      "err, error                    : List simulations that error-ended\n"
      "e, exit, q, quit              : Exit the program\n"
      "gc, get-config, getconfig     : gc <sid> - Get the config file for <sid>\n"
      "help, ?                       : Show this help message\n"
      "i, info                       : Show vkc's internal settings\n"
      "ip, install-orvix             : request vexd to upgrade or reinstall the latest version of "
      "orvix on this system\n"
      "l, ls, list                   : List pending simulations\n"
      "loc, local                    : switch to a local dispatcher (for development testing "
      "only)\n"
      "p, pri, priority              : priority <sid> <priority> - set the priority for <sid> to "
      "<priority>\n"
      "q, quit                       : Exit the program\n"
      "r, redo                       : redo <sid> - redo simulation <sid>\n"
      "sp, s-pause, vexd-pause       : tell vexd to stop booking simulations\n"
      "sr, s-resume, vexd-resume     : tell vexd to resume booking simulations\n"
      "ss, s-status, vexd-status     : contact vexd and show its status\n"
      "sync, sync-csv                : request vexd to sync CSV database used by simulator\n"
      "sid                           : sid <sid> - list details for a simulation ID. Also works "
      "with just <sid>.\n"
      "workers                       : show every worker's state from its metrics port (Workers "
      "in .vkcrc, or -workers FILE)\n";
  EXPECT_EQ(run("help"), want);
  EXPECT_EQ(run("?"), want);
  EXPECT_EQ(run("HELP"), want);
  // An argument given to help fails the same count check as any other row and prints no listing.
  EXPECT_EQ(run("help me"), "help|? requires 0 argument(s).\n");
  // The help row has no recording handler, so none of the four lines records a call.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(CommandTableTest, TableHasTwentyOneRowsWithTheirCounts) {
  const std::vector<std::pair<std::string, int>> want = {
      {"a|add", 1},
      {"delete", 1},
      {"disp|dispatcher", 1},
      {"d|done", 0},
      {"err|error", 0},
      {"e|exit|q|quit", 0},
      {"gc|get-config|getconfig", 1},
      {"help|?", 0},
      {"i|info", 0},
      {"ip|install-orvix", 0},
      {"l|ls|list", 0},
      {"loc|local", 0},
      {"p|pri|priority", 2},
      {"q|quit", 0},
      {"r|redo", 1},
      {"sp|s-pause|vexd-pause", 0},
      {"sr|s-resume|vexd-resume", 0},
      {"ss|s-status|vexd-status", 0},
      {"sync|sync-csv", 0},
      {"sid", 1},
      {"workers", 0},
  };
  std::vector<std::pair<std::string, int>> got;
  // Commands() exposes the rows in table order; each one is reduced to its Command and ArgCount
  // for comparison.
  for (const DCommand& row : table_.Commands()) got.emplace_back(row.Command, row.ArgCount);
  EXPECT_EQ(got, want);
}

// oneShotLine accepts only an exact lowercase alias and returns "" otherwise. "add" appends the
// file and "delete" appends the sid, while every other alias comes back alone, even "a" or "sid".
TEST_F(CommandTableTest, OneShotLineTakesOnlyExactAliases) {
  struct Case {
    std::string action, file;
    int64_t sid;
    std::string want;
  } const cases[] = {
      {"add", "config.json5", 0, "add config.json5"},
      {"add", "my job.json5", 0, "add my job.json5"},
      {"delete", "config.json5", 0, "delete 0"},
      {"delete", "config.json5", -3, "delete -3"},
      {"a", "config.json5", 0, "a"},  // only "add" takes the file
      {"sid", "config.json5", 5, "sid"},
      {"list", "config.json5", 0, "list"},
      {"?", "config.json5", 0, "?"},
      {"LIST", "config.json5", 0, ""},
      {"42", "config.json5", 0, ""},
      {"", "config.json5", 0, ""},
      {"a|add", "config.json5", 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(table_.oneShotLine(c.action, c.file, c.sid), c.want) << c.action;
}

TEST_F(CommandTableTest, WithJsonSidAlsoTakesTheSidOption) {
  // With the fourth argument set, "sid" also gets the sid appended. Matching is still exact, so
  // "SID" gives "".
  EXPECT_EQ(table_.oneShotLine("sid", "config.json5", 5, true), "sid 5");
  EXPECT_EQ(table_.oneShotLine("delete", "config.json5", -3, true), "delete -3");
  EXPECT_EQ(table_.oneShotLine("list", "config.json5", 5, true), "list");
  EXPECT_EQ(table_.oneShotLine("SID", "config.json5", 5, true), "");
  // The built line "sid 5" passes the table's own rules and records "sid[5]".
  EXPECT_EQ(run(table_.oneShotLine("sid", "config.json5", 5, true)), "");
  EXPECT_EQ(calls_, std::vector<std::string>{"sid[5]"});
}

TEST_F(CommandTableTest, OneShotLinesRunThroughTheSameRules) {
  // "a" comes back without its file, so the table rejects it for lacking its one argument.
  EXPECT_EQ(run(table_.oneShotLine("a", "config.json5", 0)), "a|add requires 1 argument(s).\n");
  EXPECT_EQ(run(table_.oneShotLine("sid", "config.json5", 5)), "sid requires 1 argument(s).\n");
  // A file name containing a space is split into two arguments, so the add row's count of one
  // rejects it.
  EXPECT_EQ(run(table_.oneShotLine("add", "my job.json5", 0)), "a|add requires 1 argument(s).\n");
  // The "" built for "42" runs as an empty line: nothing is printed and nothing is called.
  EXPECT_EQ(run(table_.oneShotLine("42", "config.json5", 0)), "");
  EXPECT_TRUE(calls_.empty());
  // "delete" with sid 0 becomes "delete 0", which passes the count check and reaches the handler.
  EXPECT_EQ(run(table_.oneShotLine("delete", "config.json5", 0)), "");
  EXPECT_EQ(calls_, std::vector<std::string>{"delete[0]"});
}

}  // namespace
}  // namespace velk::vkc
