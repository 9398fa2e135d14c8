// The daemon's start-up: everything from the command line to the first
// booking attempt, then the booking loop and the orderly shutdown.
//
// Runs on the main task. Start-up failures are fatal (logged, exit 1); the
// unparsable dispatcher URL is fatal too, since the daemon has no command
// endpoint without it.
#pragma once

#include <string>

#include "common/error.h"

namespace velk::vexd {

// Runs the daemon with the process arguments; returns the exit status
// (0 after -v/--version, -h/--help or an orderly shutdown; 2 for a bad
// option or any argument that is not an option).
int RunDaemon(int argc, char** argv);

// The dispatcher's command endpoint for a base URL: the URL's path joined
// with "command". Also returns the base URL's normal form. Errors when the
// base URL does not parse.
struct DispatcherEndpoints {
  std::string base;     // normal form of the configured DispatcherURL
  std::string command;  // FQDispatcherURL
};
Result<DispatcherEndpoints> DispatcherEndpointsFor(const std::string& dispatcher_url);

}  // namespace velk::vexd
