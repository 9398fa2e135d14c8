// The command table of the client and the dispatcher that runs one line.
//
// Every command of vkc is a row of `Commands`: its aliases, its exact
// argument count, the operation behind it and one line of help. The same
// table drives the interactive shell, the one-shot mode and the help
// listing. The operations sit behind `CommandHandlers`, so the table and its
// dispatch rules work (and are tested) apart from the network.
//
// Single-threaded: a table is used by the one task that runs commands.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vkc/app.h"

namespace velk::vkc {

using Args = std::vector<std::string>;
using CommandHandler = std::function<void(CmdData&, const Args&)>;

// One row of the command table.
struct DCommand {
  std::string Command;  // aliases, lower case, separated by "|"
  int ArgCount = 0;     // exact number of arguments
  CommandHandler Handler;
  std::string Help;
};

// The operations behind the rows. Each receives the words after the command
// word, already checked to be as many as the row's ArgCount, and prints its
// own outcome. (help is the table's own and is not here.)
class CommandHandlers {
 public:
  virtual ~CommandHandlers() = default;
  virtual void addJob(CmdData& cmd, const Args& args) = 0;
  virtual void deleteJob(CmdData& cmd, const Args& args) = 0;
  virtual void setDispatcherURL(CmdData& cmd, const Args& args) = 0;
  virtual void listDoneJobs(CmdData& cmd, const Args& args) = 0;
  virtual void listErrJobs(CmdData& cmd, const Args& args) = 0;
  virtual void handleExit(CmdData& cmd, const Args& args) = 0;
  virtual void handleGetConfig(CmdData& cmd, const Args& args) = 0;
  virtual void handleInfo(CmdData& cmd, const Args& args) = 0;
  virtual void InstallOrvix(CmdData& cmd, const Args& args) = 0;
  virtual void listJobs(CmdData& cmd, const Args& args) = 0;
  virtual void handleLocal(CmdData& cmd, const Args& args) = 0;
  virtual void setPriority(CmdData& cmd, const Args& args) = 0;
  virtual void handleRedo(CmdData& cmd, const Args& args) = 0;
  virtual void PauseBooking(CmdData& cmd, const Args& args) = 0;
  virtual void ResumeBooking(CmdData& cmd, const Args& args) = 0;
  virtual void GetVexdStatus(CmdData& cmd, const Args& args) = 0;
  virtual void SyncCSVData(CmdData& cmd, const Args& args) = 0;
  virtual void getSID(CmdData& cmd, const Args& args) = 0;
};

class CommandTable {
 public:
  // Builds the 20 rows; `handlers` must outlive the table.
  explicit CommandTable(CommandHandlers& handlers);
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // The rows in matching (and help) order.
  const std::vector<DCommand>& Commands() const { return commands_; }

  // Runs one line: the first word, lower-cased, picks the first row with that
  // alias; a row called with the wrong number of words prints
  // "<aliases> requires <n> argument(s).". A first word that matches no row
  // but is a decimal int64 runs getSID with it; anything else prints
  // "Unknown command. Type 'help' for a list of commands.". A blank line does
  // nothing.
  void handleCmd(std::string_view line, CmdData& cmd) const;

  // Prints the help listing (renderHelp()).
  void handleHelp() const;

  // The line that one-shot mode hands to handleCmd: the action word when it
  // is exactly one of the aliases (else empty), followed by a blank and
  // `file` for "add", or a blank and `sid` for "delete". With `json` (the
  // json option) "sid" takes `sid` as well, so that scripts can ask for one
  // job; without it "sid" gets no argument.
  std::string oneShotLine(std::string_view action, std::string_view file, int64_t sid,
                          bool json = false) const;

 private:
  CommandHandlers& handlers_;
  std::vector<DCommand> commands_;
};

// "Available commands:" and one line per row: the aliases joined with ", "
// in a column as wide as the longest such list plus 4, " : ", the help.
std::string renderHelp(const std::vector<DCommand>& commands);

// The words of `line`, split at runs of white space (ASCII and Unicode
// spaces alike).
std::vector<std::string> splitWords(std::string_view line);

}  // namespace velk::vkc
