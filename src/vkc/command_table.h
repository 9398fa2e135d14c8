// The command table of the client and the dispatcher that runs one line.
//
// Every command of vkc is a row of `Commands`: its aliases, its exact
// argument count, the operation behind it and one line of help. The same
// table drives the interactive shell, the one-shot mode and the help
// listing. The table takes its rows as data: the program's rows are built in
// one place (client_commands.h), and tests hand in rows of their own, so the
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

class CommandTable {
 public:
  // The rows in matching (and help) order. A row without a Handler is the
  // help row: it prints the table's own help listing. The bare-number form
  // runs the row with the alias "sid".
  explicit CommandTable(std::vector<DCommand> rows);
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // The rows in matching (and help) order.
  const std::vector<DCommand>& Commands() const { return commands_; }

  // Runs one line: the first word, lower-cased, picks the first row with that
  // alias; a row called with the wrong number of words prints
  // "<aliases> requires <n> argument(s).". A first word that matches no row
  // but is a decimal int64 runs the "sid" row with it; anything else prints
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
  std::vector<DCommand> commands_;
};

// "Available commands:" and one line per row: the aliases joined with ", "
// in a column as wide as the longest such list plus 4, " : ", the help.
std::string renderHelp(const std::vector<DCommand>& commands);

// The words of `line`, split at runs of white space (ASCII and Unicode
// spaces alike).
std::vector<std::string> splitWords(std::string_view line);

}  // namespace velk::vkc
