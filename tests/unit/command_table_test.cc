#include "vkc/command_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stdout_capture.h"

namespace velk::vkc {
namespace {

// Records each call as "name[arg,arg]".
class RecordingHandlers : public CommandHandlers {
 public:
  std::vector<std::string> calls;

#define VKC_RECORD(name) \
  void name(CmdData&, const Args& args) override { record(#name, args); }
  VKC_RECORD(addJob)
  VKC_RECORD(deleteJob)
  VKC_RECORD(setDispatcherURL)
  VKC_RECORD(listDoneJobs)
  VKC_RECORD(listErrJobs)
  VKC_RECORD(handleExit)
  VKC_RECORD(handleGetConfig)
  VKC_RECORD(handleInfo)
  VKC_RECORD(InstallOrvix)
  VKC_RECORD(listJobs)
  VKC_RECORD(handleLocal)
  VKC_RECORD(setPriority)
  VKC_RECORD(handleRedo)
  VKC_RECORD(PauseBooking)
  VKC_RECORD(ResumeBooking)
  VKC_RECORD(GetVexdStatus)
  VKC_RECORD(SyncCSVData)
  VKC_RECORD(getSID)
#undef VKC_RECORD

 private:
  void record(const char* name, const Args& args) {
    std::string call = std::string(name) + "[";
    for (size_t i = 0; i < args.size(); ++i) call += (i ? "," : "") + args[i];
    calls.push_back(call + "]");
  }
};

class CommandTableTest : public ::testing::Test {
 protected:
  // Runs `line`; returns what it printed.
  std::string run(const std::string& line) {
    velk::testing::StdoutCapture capture;
    table_.handleCmd(line, cmd_);
    return capture.Finish();
  }

  RecordingHandlers handlers_;
  CommandTable table_{handlers_};
  CmdData cmd_;
};

TEST_F(CommandTableTest, EveryAliasReachesItsOperation) {
  struct Case {
    std::string line;
    std::string call;
  } const cases[] = {
      {"a f.json5", "addJob[f.json5]"},
      {"add f.json5", "addJob[f.json5]"},
      {"delete 7", "deleteJob[7]"},
      {"disp http://x", "setDispatcherURL[http://x]"},
      {"dispatcher http://x", "setDispatcherURL[http://x]"},
      {"d", "listDoneJobs[]"},
      {"done", "listDoneJobs[]"},
      {"err", "listErrJobs[]"},
      {"error", "listErrJobs[]"},
      {"e", "handleExit[]"},
      {"exit", "handleExit[]"},
      {"q", "handleExit[]"},
      {"quit", "handleExit[]"},
      {"gc 1", "handleGetConfig[1]"},
      {"get-config 1", "handleGetConfig[1]"},
      {"getconfig 1", "handleGetConfig[1]"},
      {"i", "handleInfo[]"},
      {"info", "handleInfo[]"},
      {"ip", "InstallOrvix[]"},
      {"install-orvix", "InstallOrvix[]"},
      {"l", "listJobs[]"},
      {"ls", "listJobs[]"},
      {"list", "listJobs[]"},
      {"loc", "handleLocal[]"},
      {"local", "handleLocal[]"},
      {"p 1 2", "setPriority[1,2]"},
      {"pri 1 2", "setPriority[1,2]"},
      {"priority 1 2", "setPriority[1,2]"},
      {"r 3", "handleRedo[3]"},
      {"redo 3", "handleRedo[3]"},
      {"sp", "PauseBooking[]"},
      {"s-pause", "PauseBooking[]"},
      {"vexd-pause", "PauseBooking[]"},
      {"sr", "ResumeBooking[]"},
      {"s-resume", "ResumeBooking[]"},
      {"vexd-resume", "ResumeBooking[]"},
      {"ss", "GetVexdStatus[]"},
      {"s-status", "GetVexdStatus[]"},
      {"vexd-status", "GetVexdStatus[]"},
      {"sync", "SyncCSVData[]"},
      {"sync-csv", "SyncCSVData[]"},
      {"sid 5", "getSID[5]"},
  };
  for (const Case& c : cases) {
    handlers_.calls.clear();
    EXPECT_EQ(run(c.line), "") << c.line;
    EXPECT_EQ(handlers_.calls, std::vector<std::string>{c.call}) << c.line;
  }
}

TEST_F(CommandTableTest, DispatchRules) {
  struct Case {
    std::string line;
    std::string call;  // empty: no operation runs
    std::string out;
  } const cases[] = {
      {"", "", ""},
      {"   \t ", "", ""},
      {"LIST", "listJobs[]", ""},
      {"List", "listJobs[]", ""},
      {"  ls  ", "listJobs[]", ""},
      {"list foo", "", "l|ls|list requires 0 argument(s).\n"},
      {"priority 12", "", "p|pri|priority requires 2 argument(s).\n"},
      {"add", "", "a|add requires 1 argument(s).\n"},
      {"add a b", "", "a|add requires 1 argument(s).\n"},
      {"sid", "", "sid requires 1 argument(s).\n"},
      // q is matched by the exit row (5), whose aliases the message shows.
      {"q now", "", "e|exit|q|quit requires 0 argument(s).\n"},
      // Only the first word is lowered; arguments keep their case.
      {"PRI 12 High", "setPriority[12,High]", ""},
      {"dispatcher LOCAL", "setDispatcherURL[LOCAL]", ""},
      {"  gc\t\t42  ", "handleGetConfig[42]", ""},
      {"gc\xc2\xa0"
       "42",
       "handleGetConfig[42]", ""},  // no-break space separates too
      // A bare number shows that simulation; words after it are ignored.
      {"42", "getSID[42]", ""},
      {"42 43", "getSID[42]", ""},
      {"-5", "getSID[-5]", ""},
      {"+7", "getSID[+7]", ""},
      {"9223372036854775807", "getSID[9223372036854775807]", ""},
      {"9223372036854775808", "", "Unknown command. Type 'help' for a list of commands.\n"},
      {"1.5", "", "Unknown command. Type 'help' for a list of commands.\n"},
      {"0x10", "", "Unknown command. Type 'help' for a list of commands.\n"},
      {"foo bar", "", "Unknown command. Type 'help' for a list of commands.\n"},
      {"add-job x", "", "Unknown command. Type 'help' for a list of commands.\n"},
  };
  for (const Case& c : cases) {
    handlers_.calls.clear();
    EXPECT_EQ(run(c.line), c.out) << c.line;
    std::vector<std::string> want;
    if (!c.call.empty()) want.push_back(c.call);
    EXPECT_EQ(handlers_.calls, want) << c.line;
  }
}

TEST_F(CommandTableTest, HelpListsEveryRowInTableOrder) {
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
      "with just <sid>.\n";
  EXPECT_EQ(run("help"), want);
  EXPECT_EQ(run("?"), want);
  EXPECT_EQ(run("HELP"), want);
  EXPECT_EQ(run("help me"), "help|? requires 0 argument(s).\n");
  EXPECT_TRUE(handlers_.calls.empty());
}

TEST_F(CommandTableTest, TableHasTwentyRowsWithTheirCounts) {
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
  };
  std::vector<std::pair<std::string, int>> got;
  for (const DCommand& row : table_.Commands()) got.emplace_back(row.Command, row.ArgCount);
  EXPECT_EQ(got, want);
}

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
  EXPECT_EQ(table_.oneShotLine("sid", "config.json5", 5, true), "sid 5");
  EXPECT_EQ(table_.oneShotLine("delete", "config.json5", -3, true), "delete -3");
  EXPECT_EQ(table_.oneShotLine("list", "config.json5", 5, true), "list");
  EXPECT_EQ(table_.oneShotLine("SID", "config.json5", 5, true), "");
  EXPECT_EQ(run(table_.oneShotLine("sid", "config.json5", 5, true)), "");
  EXPECT_EQ(handlers_.calls, std::vector<std::string>{"getSID[5]"});
}

TEST_F(CommandTableTest, OneShotLinesRunThroughTheSameRules) {
  EXPECT_EQ(run(table_.oneShotLine("a", "config.json5", 0)), "a|add requires 1 argument(s).\n");
  EXPECT_EQ(run(table_.oneShotLine("sid", "config.json5", 5)), "sid requires 1 argument(s).\n");
  EXPECT_EQ(run(table_.oneShotLine("add", "my job.json5", 0)), "a|add requires 1 argument(s).\n");
  EXPECT_EQ(run(table_.oneShotLine("42", "config.json5", 0)), "");
  EXPECT_TRUE(handlers_.calls.empty());
  EXPECT_EQ(run(table_.oneShotLine("delete", "config.json5", 0)), "");
  EXPECT_EQ(handlers_.calls, std::vector<std::string>{"deleteJob[0]"});
}

}  // namespace
}  // namespace velk::vkc
