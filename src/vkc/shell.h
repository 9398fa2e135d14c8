// The interactive shell: reads lines with GNU readline, keeps the history in
// ~/.vkc/history (the account's home directory), and hands every line to the
// command table.
//
// Ctrl-C while editing shows "^C" and discards the line; Ctrl-D on an empty
// line (or the end of input) shows "exit" and ends the shell. While a
// command runs, Ctrl-C cancels that command: SIGINT is held for the whole
// session and read through a signalfd, app.cancelled reports it, and the
// command's request gives up within about a second (its error is printed as
// the command prints a failed request); then the prompt returns. A failing
// account lookup, history directory or history file is fatal (log line,
// exit 1).
#pragma once

#include "vkc/app.h"
#include "vkc/command_table.h"

namespace velk::vkc {

// Runs the shell until the end of input; prints the start-up banner first.
// Sets app.cancelled while it runs and clears it at the end; the command
// table's handlers must refer to the same `app`.
void interactiveMode(App& app, const CommandTable& table, CmdData& cmd);

}  // namespace velk::vkc
